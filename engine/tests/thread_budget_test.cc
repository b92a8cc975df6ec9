// The thread budget: the cgroup CPU quota, read from fixture directories
// that stand in for /, and how the budget is chosen from its inputs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>

#include "threads/cpu_quota.h"
#include "threads/thread_budget.h"

namespace quarvel {
namespace inference {
namespace {

using ::testing::HasSubstr;

// A directory tree written from {relative path: contents}, removed again.
class FixtureRoot {
 public:
  // Keys must be relative paths: joining an absolute one to root_ would discard root_ and write
  // outside the fixture. mkdtemp replaces the X characters in place, so the pattern has to be a
  // writable array.
  explicit FixtureRoot(const std::map<std::string, std::string>& files) {
    char pattern[] = "/tmp/quarvel-cgroup-XXXXXX";
    root_ = mkdtemp(pattern);
    for (const auto& [path, contents] : files) {
      const std::filesystem::path full = root_ / path;
      std::filesystem::create_directories(full.parent_path());
      // The temporary stream is destroyed at the end of the statement, which flushes and closes
      // the file before anything reads it.
      std::ofstream(full) << contents;
    }
  }
  // Removes the whole tree, so the object has to stay alive for as long as its files are read.
  ~FixtureRoot() { std::filesystem::remove_all(root_); }
  std::string path() const { return root_.string(); }

 private:
  std::filesystem::path root_;
};

// Two v1 hierarchies in mountinfo format. The first has an optional field (shared:9) before the
// dash and the second has none, so the position of the file system type varies. The cpuset line
// must not be mistaken for the cpu controller, though its name begins the same way.
constexpr char kV1Mounts[] =
    "33 32 0:30 / /sys/fs/cgroup/cpu,cpuacct rw,relatime shared:9 - cgroup "
    "cgroup rw,cpu,cpuacct\n"
    "35 32 0:32 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup "
    "rw,cpuset\n";
// A v2 mount names no controllers in its options, unlike the v1 lines; the type cgroup2 identifies
// it.
constexpr char kV2Mounts[] =
    "30 24 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw\n";
// Has no leading slash because it is joined to the fixture root; the expected file names add the
// slash.
constexpr char kV1Dir[] = "sys/fs/cgroup/cpu,cpuacct";

struct QuotaCase {
  std::string name;
  std::map<std::string, std::string> files;
  std::optional<uint64_t> cpus;  // nullopt: no quota
  // Written as seen from inside the fixture, without the temporary root in front. Not compared
  // when no quota is expected.
  std::string file;              // the file that sets it
};

// A limit is quota divided by period, rounded up to whole CPUs, and the smallest one on the path
// from the process's cgroup to its ancestors wins. With 800000/100000 in the child and
// 150000/100000 in the parent, 1.5 beats 8 and gives 2. Periods can differ between levels, so raw
// quotas cannot be compared: 25000/10000 is 2.5 and gives 3, below the 4 of 400000/100000.
TEST(EngineCpuQuotaTest, ReadsTheTightestQuotaUpTheHierarchy) {
  const std::string v1 = kV1Dir;
  // In the container case the mount's root equals the process's cgroup path, so that prefix has to
  // be dropped and the files sit directly at the mount point. The escaped case needs \040 in
  // mountinfo decoded to a space before the path is opened. In the malformed case neither text in
  // place of numbers nor a period of zero may yield a quota.
  const std::vector<QuotaCase> cases = {
      {"v2 quota in the process's cgroup",
       {{"proc/self/cgroup", "0::/pod/app\n"},
        {"proc/self/mountinfo", kV2Mounts},
        {"sys/fs/cgroup/pod/app/cpu.max", "200000 100000\n"},
        {"sys/fs/cgroup/pod/cpu.max", "max 100000\n"}},
       2,
       "/sys/fs/cgroup/pod/app/cpu.max"},
      {"v2 parent tighter than the child, fractions round up",
       {{"proc/self/cgroup", "0::/pod/app\n"},
        {"proc/self/mountinfo", kV2Mounts},
        {"sys/fs/cgroup/pod/app/cpu.max", "800000 100000\n"},
        {"sys/fs/cgroup/pod/cpu.max", "150000 100000\n"}},
       2,
       "/sys/fs/cgroup/pod/cpu.max"},
      {"v2 without a limit",
       {{"proc/self/cgroup", "0::/pod/app\n"},
        {"proc/self/mountinfo", kV2Mounts},
        {"sys/fs/cgroup/pod/app/cpu.max", "max 100000\n"}},
       std::nullopt,
       ""},
      {"v2 quota below one CPU still gives one",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mountinfo", kV2Mounts},
        {"sys/fs/cgroup/app/cpu.max", "10000 100000\n"}},
       1,
       "/sys/fs/cgroup/app/cpu.max"},
      {"v1 cfs quota with a joined cpu,cpuacct mount",
       {{"proc/self/cgroup",
         "5:cpuset:/\n4:cpu,cpuacct:/kubepods/pod1\n0::/\n"},
        {"proc/self/mountinfo", kV1Mounts},
        {v1 + "/kubepods/pod1/cpu.cfs_quota_us", "300000\n"},
        {v1 + "/kubepods/pod1/cpu.cfs_period_us", "100000\n"},
        {v1 + "/kubepods/cpu.cfs_quota_us", "-1\n"},
        {v1 + "/kubepods/cpu.cfs_period_us", "100000\n"}},
       3,
       "/" + v1 + "/kubepods/pod1/cpu.cfs_quota_us"},
      {"v1 parent tighter, with another period",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/a/b\n"},
        {"proc/self/mountinfo", kV1Mounts},
        {v1 + "/a/b/cpu.cfs_quota_us", "400000\n"},
        {v1 + "/a/b/cpu.cfs_period_us", "100000\n"},
        {v1 + "/a/cpu.cfs_quota_us", "25000\n"},
        {v1 + "/a/cpu.cfs_period_us", "10000\n"}},
       3,
       "/" + v1 + "/a/cpu.cfs_quota_us"},
      {"v1 in a container: the mount shows only its own cgroup",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/docker/abc\n"},
        {"proc/self/mountinfo",
         "33 32 0:30 /docker/abc /sys/fs/cgroup/cpu rw - cgroup cgroup "
         "rw,cpuacct,cpu\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_quota_us", "200000\n"},
        {"sys/fs/cgroup/cpu/cpu.cfs_period_us", "100000\n"}},
       2,
       "/sys/fs/cgroup/cpu/cpu.cfs_quota_us"},
      {"hybrid: v1 quota, v2 mounted without the cpu controller",
       {{"proc/self/cgroup", "4:cpu,cpuacct:/svc\n0::/svc\n"},
        {"proc/self/mountinfo",
         std::string(kV1Mounts) +
             "42 32 0:39 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
        {v1 + "/svc/cpu.cfs_quota_us", "200000\n"},
        {v1 + "/svc/cpu.cfs_period_us", "100000\n"},
        {"sys/fs/cgroup/unified/svc/cgroup.procs", "1\n"}},
       2,
       "/" + v1 + "/svc/cpu.cfs_quota_us"},
      {"a mount point with an escaped space",
       {{"proc/self/cgroup", "0::/app\n"},
        {"proc/self/mountinfo",
         "30 24 0:26 / /cg\\040root rw - cgroup2 cgroup2 rw\n"},
        {"cg root/app/cpu.max", "400000 100000\n"}},
       4,
       "/cg root/app/cpu.max"},
      {"malformed files are no limit",
       {{"proc/self/cgroup", "0::/app\n4:cpu:/app\n"},
        {"proc/self/mountinfo",
         std::string(kV2Mounts) +
             "33 32 0:30 / /v1 rw - cgroup cgroup rw,cpu\n"},
        {"sys/fs/cgroup/app/cpu.max", "two CPUs\n"},
        {"v1/app/cpu.cfs_quota_us", "200000\n"},
        {"v1/app/cpu.cfs_period_us", "0\n"}},
       std::nullopt,
       ""},
      {"no cgroup files at all", {}, std::nullopt, ""},
  };
  for (const QuotaCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tree for each case, removed at the end of the iteration, so no case sees another's
    // files.
    const FixtureRoot root(c.files);
    const std::optional<CpuQuota> quota = ReadCgroupCpuQuota(root.path());
    // Both sides must agree on whether a quota exists before either is dereferenced below. A
    // mismatch ends the test here, leaving the remaining cases unrun.
    ASSERT_EQ(quota.has_value(), c.cpus.has_value());
    if (!quota) continue;
    EXPECT_EQ(quota->cpus, *c.cpus);
    EXPECT_EQ(quota->file, c.file);
  }
}

// The configured 12 exceeds both the affinity count of 4 and the quota of 2, so clamping to either
// one would show up as a different thread count.
TEST(EngineThreadBudgetTest, ConfiguredCountWinsOverEveryLimit) {
  const ThreadBudget budget =
      ComputeThreadBudget(12, 4, CpuQuota{2, "/q/cpu.max"});
  EXPECT_EQ(budget.threads, 12u);
  EXPECT_TRUE(budget.configured);
  EXPECT_EQ(budget.source, "QUARVEL_NUM_THREADS");
}

// The budget is the smaller of the two limits, and the source text names the one that won: 15
// against 2 gives 2 from the quota, 3 against 8 gives 3 from the mask.
TEST(EngineThreadBudgetTest, TheTighterOfAffinityAndQuotaSetsTheBudget) {
  const ThreadBudget quota_wins =
      ComputeThreadBudget(std::nullopt, 15, CpuQuota{2, "/q/cpu.max"});
  EXPECT_EQ(quota_wins.threads, 2u);
  EXPECT_FALSE(quota_wins.configured);
  EXPECT_EQ(quota_wins.source, "the CPU quota in /q/cpu.max");
  // The expected text stops before the closing parenthesis, so the wording that follows the mask
  // count is left unchecked here.
  EXPECT_THAT(ThreadBudgetText(quota_wins, 15, CpuQuota{2, "/q/cpu.max"}),
              HasSubstr("thread budget: 2 threads, from the CPU quota in "
                        "/q/cpu.max (affinity mask 15 CPUs"));

  const ThreadBudget mask_wins =
      ComputeThreadBudget(std::nullopt, 3, CpuQuota{8, "/q/cpu.max"});
  EXPECT_EQ(mask_wins.threads, 3u);
  EXPECT_EQ(mask_wins.source, "the affinity mask");

  // With neither a configured count nor a quota, the affinity count alone decides. A count of one
  // also checks the singular "thread" in the text, while the mask part keeps "CPUs".
  const ThreadBudget no_quota = ComputeThreadBudget(std::nullopt, 1, {});
  EXPECT_EQ(no_quota.threads, 1u);
  EXPECT_THAT(ThreadBudgetText(no_quota, 1, {}),
              HasSubstr("1 thread, from the affinity mask (affinity mask 1 "
                        "CPUs, no CPU quota)"));
}

}  // namespace
}  // namespace inference
}  // namespace quarvel
