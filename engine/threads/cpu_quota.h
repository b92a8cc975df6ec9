// The CPU quota a cgroup puts on this process.
#ifndef QUARVEL_ENGINE_CPU_QUOTA_H_
#define QUARVEL_ENGINE_CPU_QUOTA_H_

#include <cstdint>
#include <optional>
#include <string>

namespace quarvel {
namespace inference {

struct CpuQuota {
  // Whole CPUs the quota allows, rounded up (150000 us per 100000 us is 2).
  uint64_t cpus = 0;
  // The file that sets the tightest limit, e.g.
  // "/sys/fs/cgroup/cpu/kubepods/pod1/cpu.cfs_quota_us".
  std::string file;
};

// The tightest CPU quota on the way from this process's cgroup up to the
// root of its hierarchy, for cgroup v2 (cpu.max) and v1
// (cpu.cfs_quota_us / cpu.cfs_period_us) alike; both are read where both are
// mounted. No quota, or none that can be read, gives nullopt: the quota only
// narrows the thread budget, so a file that is missing or unreadable is not
// an error.
//
// `root` is prefixed to every path read (/proc/self/cgroup,
// /proc/self/mountinfo and the cgroup files), so tests can point it at a
// directory that stands in for /; in the engine it is empty.
std::optional<CpuQuota> ReadCgroupCpuQuota(const std::string& root = "");

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_CPU_QUOTA_H_
