// Sessions and devices, libtorch's thread settings, and the life of models
// in a session.
#include <ATen/Parallel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <thread>

#include "engine_test_support.h"
#include "qv_inference.h"
#include "script_models.h"
#include "session_fixture.h"
#include "threads/cpu_quota.h"

namespace quarvel {
namespace inference {
namespace test {
namespace {

using ::testing::ContainsRegex;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr char kIdentitySource[] = "def forward(self, x):\n    return x\n";

// One value of QUARVEL_VISIBLE_DEVICES and one device to open under it. A nullopt leaves the
// variable unset, which is not the same as "": unset shows devices 0 to 7, empty hides them all.
// The visible text is compared only when the session must not open.
struct VisibilityCase {
  const char* name;
  std::optional<std::string> visible_devices;
  uint32_t device_id;
  bool opens;
  const char* visible_text;  // what the refusal lists as visible
  // Expects an extra error line about the variable itself. Such a case needs a value in
  // visible_devices, because the test dereferences it.
  bool malformed;
};

// Names the case in a failure message instead of its bytes.
void PrintTo(const VisibilityCase& c, std::ostream* out) { *out << c.name; }

// Not built on SessionFixture, which unsets the variable and opens a session of its own before the
// test body starts.
class EngineDeviceVisibilityTest
    : public ::testing::TestWithParam<VisibilityCase> {};

TEST_P(EngineDeviceVisibilityTest, OpensOnlyVisibleDevices) {
  const VisibilityCase& c = GetParam();
  ScopedEnv env("QUARVEL_VISIBLE_DEVICES", c.visible_devices);
  // Starts before the session is created, so that the refusal lands in the capture.
  StderrCapture capture;
  const std::shared_ptr<InferSession> session =
      InferSession::CreateSession("Oribex", c.device_id);
  const std::vector<std::string> errors = ErrorLines(capture.Text());

  EXPECT_EQ(session != nullptr, c.opens);
  if (c.opens) {
    EXPECT_THAT(errors, ::testing::IsEmpty());
    return;
  }
  // Fatal, because back() and front() below need at least one line.
  ASSERT_FALSE(errors.empty());
  // The refusal is the last line, after any complaint about the variable. For NotListed it must
  // hold "device 1: it is not visible; visible devices: 0, 3".
  EXPECT_THAT(
      errors.back(),
      HasSubstr("device " + std::to_string(c.device_id) +
                ": it is not visible; visible devices: " + c.visible_text));
  if (c.malformed) {
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_THAT(errors.front(),
                HasSubstr("QUARVEL_VISIBLE_DEVICES=\"" + *c.visible_devices +
                          "\" is malformed"));
  } else {
    EXPECT_EQ(errors.size(), 1u);
  }
}

// One bad entry voids the whole list: "0,8" refuses device 0 although the list names it, and the
// refusal then gives "none" as visible. A repeated entry is no error, so "5,5" opens device 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineDeviceVisibilityTest,
    ::testing::Values(
        VisibilityCase{"UnsetFirst", std::nullopt, 0, true, "", false},
        VisibilityCase{"UnsetLast", std::nullopt, 7, true, "", false},
        VisibilityCase{"UnsetPastLast", std::nullopt, 8, false,
                       "0, 1, 2, 3, 4, 5, 6, 7", false},
        VisibilityCase{"Listed", "0,3", 3, true, "", false},
        VisibilityCase{"NotListed", "0,3", 1, false, "0, 3", false},
        VisibilityCase{"Duplicates", "5,5", 5, true, "", false},
        VisibilityCase{"EmptyHidesAll", "", 0, false, "none", false},
        VisibilityCase{"NotANumber", "a", 0, false, "none", true},
        VisibilityCase{"EmptyEntry", "0,,3", 0, false, "none", true},
        VisibilityCase{"TrailingComma", "3,", 3, false, "none", true},
        VisibilityCase{"NoSuchDevice", "0,8", 0, false, "none", true},
        VisibilityCase{"Space", "0, 3", 0, false, "none", true},
        VisibilityCase{"Negative", "-1", 0, false, "none", true},
        VisibilityCase{"Huge", "99999999999999999999", 0, false, "none", true}),
    [](const ::testing::TestParamInfo<VisibilityCase>& info) {
      // Becomes part of the test's name, so case names must be unique and hold only letters,
      // digits and underscores.
      return std::string(info.param.name);
    });

// The type is matched by case too, so "oribex" is refused like "Cuda". The variable is unset to
// rule out visibility as the cause, and each attempt must log exactly one error.
TEST(EngineDeviceTypeTest, RefusesOtherDeviceTypes) {
  ScopedEnv env("QUARVEL_VISIBLE_DEVICES", std::nullopt);
  StderrCapture capture;
  EXPECT_EQ(InferSession::CreateSession("Cuda", 0), nullptr);
  EXPECT_EQ(InferSession::CreateSession("oribex", 0), nullptr);
  const std::vector<std::string> errors = ErrorLines(capture.Text());
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], HasSubstr("device type \"Cuda\""));
  EXPECT_THAT(errors[0], HasSubstr("\"Oribex\""));
}

// libtorch takes its thread counts once per process, so each case runs in
// a fresh child process: the threadsafe death-test style re-executes the
// test binary for the statement.
class EngineThreadSettingsDeathTest : public ::testing::Test {
 protected:
  // googletest restores its flags after each test, so the style is set anew here and does not
  // reach other tests.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Counts the CPUs the calling thread may run on, which can be fewer than the machine has.
int AffinityCpuCount() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  sched_getaffinity(0, sizeof(mask), &mask);
  return CPU_COUNT(&mask);
}

// The default budget on this machine with `affinity_cpus` CPUs allowed:
// narrower when a cgroup quota is tighter.
int DefaultBudget(int affinity_cpus) {
  // With 4 CPUs allowed, a quota of 2 gives 2, while a quota of 6, or none, gives 4.
  const std::optional<CpuQuota> quota = ReadCgroupCpuQuota();
  return quota && static_cast<int>(quota->cpus) < affinity_cpus
             ? static_cast<int>(quota->cpus)
             : affinity_cpus;
}

// Narrows this process to the first `count` CPUs of its affinity mask.
void NarrowAffinity(int count) {
  cpu_set_t mask;
  cpu_set_t narrowed;
  CPU_ZERO(&mask);
  CPU_ZERO(&narrowed);
  sched_getaffinity(0, sizeof(mask), &mask);
  // Walks the CPU numbers upward and keeps only allowed ones: from {2, 3, 5} with a count of 2 it
  // keeps {2, 3}. A count above the mask's size keeps the whole mask.
  for (int cpu = 0, kept = 0; cpu < CPU_SETSIZE && kept < count; ++cpu) {
    if (CPU_ISSET(cpu, &mask)) {
      CPU_SET(cpu, &narrowed);
      ++kept;
    }
  }
  // Applies to the calling thread and is inherited by threads it starts later, so it has to come
  // before the session opens.
  sched_setaffinity(0, sizeof(narrowed), &narrowed);
}

// Opens a session, then exits 0 when libtorch runs `intra_op` intra-op
// threads, as seen from this thread and from a new one (the daemon predicts
// on other threads than it opens the session on), and one inter-op thread.
[[noreturn]] void OpenSessionAndCheckThreads(int intra_op) {
  // Has to come first: the counts read below are those that opening the session leaves behind.
  const std::shared_ptr<InferSession> session =
      InferSession::CreateSession("Oribex", 0);
  int other_thread = 0;
  // An OpenMP build of libtorch can hold a different count in each thread, so the opening thread's
  // count alone would prove little. join returns after the write, so the plain int needs no lock.
  std::thread([&other_thread] { other_thread = at::get_num_threads(); }).join();
  // googletest shows the child's stderr when the exit code is wrong, so a failure comes with the
  // numbers that were seen.
  std::fprintf(stderr,
               "session %d intra-op %d on another thread %d inter-op %d\n",
               session != nullptr, at::get_num_threads(), other_thread,
               at::get_num_interop_threads());
  const bool ok = session != nullptr && at::get_num_threads() == intra_op &&
                  other_thread == intra_op &&
                  at::get_num_interop_threads() == 1;
  // The exit code carries the verdict: the child is another process, and a failed EXPECT in it
  // would not count in the parent.
  ExitNow(ok ? 0 : 1);
}

TEST_F(EngineThreadSettingsDeathTest, NumThreadsVariableSetsIntraOpThreads) {
  ScopedEnv devices("QUARVEL_VISIBLE_DEVICES", std::nullopt);
  // The re-executed child runs this body again up to EXPECT_EXIT, so both variables are set there
  // before its session opens. The empty pattern accepts any stderr; only the exit code counts.
  ScopedEnv threads("QUARVEL_NUM_THREADS", "3");
  EXPECT_EXIT(OpenSessionAndCheckThreads(3), ::testing::ExitedWithCode(0), "");
}

// With 8 CPUs allowed, the child keeps 7 and must run 7 threads, or fewer under a tighter quota.
// With a single CPU there is nothing to take away, and the mask can't be told from the machine's
// count. The narrowing happens in the child alone, so this process keeps its mask.
TEST_F(EngineThreadSettingsDeathTest, DefaultIsTheAffinityMaskOrTheTighterQuota) {
  ScopedEnv devices("QUARVEL_VISIBLE_DEVICES", std::nullopt);
  ScopedEnv threads("QUARVEL_NUM_THREADS", std::nullopt);
  // Fewer CPUs than the machine has, so that the machine's count fails.
  const int allowed = AffinityCpuCount() > 1 ? AffinityCpuCount() - 1 : 1;
  // The budget is logged once, with where it came from (this machine may
  // also have a quota, which would then be named instead).
  EXPECT_EXIT(
      {
        NarrowAffinity(allowed);
        OpenSessionAndCheckThreads(DefaultBudget(allowed));
      },
      ::testing::ExitedWithCode(0),
      "thread budget: [0-9]+ threads?, from the (affinity mask|CPU quota in "
      "[^ ]+) \\(affinity mask " +
          std::to_string(allowed) + " CPUs");
}

// Each value gets its own child, which must run the default number of threads and also complain on
// stderr. The complaint is matched as a regular expression, so a new value with special
// characters, such as "4.5" or "+4", would need escaping.
TEST_F(EngineThreadSettingsDeathTest, MalformedNumThreadsKeepsTheDefault) {
  ScopedEnv devices("QUARVEL_VISIBLE_DEVICES", std::nullopt);
  // A count is 1 to 1024: more is taken for a typo, not clamped.
  for (const char* value :
       {"0", "abc", "-2", "4x", "1025", "99999", "99999999999999999999"}) {
    // Puts the value into failure messages, which would otherwise not tell the rounds of the loop
    // apart.
    SCOPED_TRACE(value);
    ScopedEnv threads("QUARVEL_NUM_THREADS", value);
    EXPECT_EXIT(
        OpenSessionAndCheckThreads(DefaultBudget(AffinityCpuCount())),
        ::testing::ExitedWithCode(0),
        "QUARVEL_NUM_THREADS=\"" + std::string(value) + "\" is not a count");
  }
}

class EngineSessionTest : public SessionFixture {
 protected:
  // Saves a new file for each call, so two loads in one test never share a path.
  uint32_t LoadIdentity() {
    return LoadOrFail(SaveScriptModel(kIdentitySource));
  }

  // Gives the status back unchecked, because tests use it for models that must fail as well as for
  // ones that must run.
  Status RunIdentity(uint32_t id) {
    TestRequest request({TestTensor::Of<float>(kTypeFloat32, {1}, {1.0f})});
    TestReply reply;
    return session_->ExecuteModel(id, request, reply);
  }
};

struct LoadFailureCase {
  const char* name;
  // A function rather than a path, so that the file is made when its test runs and not when the
  // cases are registered.
  std::function<std::string()> make_file;  // gives the path to load
  const char* reason;
};

class EngineLoadFailureTest
    : public EngineSessionTest,
      public ::testing::WithParamInterface<LoadFailureCase> {};

std::string WriteFile(const std::string& bytes) {
  const std::string path = TempFilePath("file");
  // The bytes come as a std::string, so zero bytes are written too, and the file is closed at the
  // end of this statement.
  std::ofstream(path, std::ios::binary) << bytes;
  return path;
}

TEST_P(EngineLoadFailureTest, AnswersFailedNamingFileAndReason) {
  const LoadFailureCase& c = GetParam();
  // Made before the capture starts, so that output from saving a model can't count among the
  // engine's error lines.
  const std::string path = c.make_file();
  StderrCapture capture;
  uint32_t id = 0;
  const Status status = session_->LoadModelFromFile(path, id);

  EXPECT_EQ(status.code(), FAILED);
  EXPECT_THAT(status.message(), HasSubstr(path));
  EXPECT_THAT(status.message(), HasSubstr(c.reason));
  // Keeps the message to one line, which the check of the log line below needs, since it looks for
  // the whole message in a single line.
  EXPECT_THAT(status.message(), Not(HasSubstr("\n")));
  // The daemon logs only the file name; the reason is the engine's to log.
  const std::vector<std::string> errors = ErrorLines(capture.Text());
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr(status.message()));
}

// The cases run from paths that can't be read as a file, through files that are no TorchScript
// archive, to models that are saved without trouble but whose forward is missing or takes
// something other than plain tensors.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineLoadFailureTest,
    ::testing::Values(
        LoadFailureCase{"MissingFile", [] { return TempFilePath("missing"); },
                        "No such file or directory"},
        LoadFailureCase{"Directory",
                        [] {
                          const std::string path = TempFilePath("dir");
                          mkdir(path.c_str(), 0700);
                          return path;
                        },
                        "not a regular file"},
        LoadFailureCase{"EmptyFile", [] { return WriteFile(""); },
                        "cannot read it as TorchScript"},
        LoadFailureCase{"RandomBytes",
                        [] {
                          // The fixed seed gives the same 4096 bytes on each run, so a failure can
                          // be repeated.
                          std::mt19937 random(7);
                          std::string bytes(4096, '\0');
                          for (char& byte : bytes) {
                            byte = static_cast<char>(random());
                          }
                          return WriteFile(bytes);
                        },
                        "cannot read it as TorchScript"},
        LoadFailureCase{"ZipHeaderOnly",
                        [] { return WriteFile(std::string("PK\3\4", 4)); },
                        "cannot read it as TorchScript"},
        LoadFailureCase{"IntArgument",
                        [] {
                          // An argument without annotation is a Tensor in TorchScript, so x passes
                          // and the message has to name n.
                          return SaveScriptModel(
                              "def forward(self, x, n: int):\n"
                              "    return x * n\n");
                        },
                        "argument 'n' of its forward is int"},
        LoadFailureCase{"OptionalTensorArgument",
                        [] {
                          // Refused for its declared type alone: forward never reads y. "Tensor?"
                          // is how TorchScript prints Optional[Tensor].
                          return SaveScriptModel(
                              "def forward(self, x, y: Optional[Tensor]):\n"
                              "    return x\n");
                        },
                        "argument 'y' of its forward is Tensor?"},
        LoadFailureCase{"TensorListArgument",
                        [] {
                          return SaveScriptModel(
                              "def forward(self, xs: List[Tensor]):\n"
                              "    return xs[0]\n");
                        },
                        "argument 'xs' of its forward is Tensor[]"},
        LoadFailureCase{"NoForward",
                        [] {
                          // The module compiles and saves without a forward, so the load is the
                          // first step to miss it.
                          return SaveScriptModel(
                              "def predict(self, x):\n    return x\n");
                        },
                        "no forward method"}),
    [](const ::testing::TestParamInfo<LoadFailureCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(EngineSessionTest, IdsStartAtOneAndAreNotReusedAfterRelease) {
  const uint32_t first = LoadIdentity();
  const uint32_t second = LoadIdentity();
  EXPECT_EQ(first, 1u);
  EXPECT_EQ(second, 2u);

  // Releasing model 1 must leave model 2 running, and the next load must get 3 rather than the
  // freed 1; otherwise a caller holding the old id would reach another model.
  EXPECT_TRUE(session_->ReleaseModel(first).ok());
  EXPECT_EQ(RunIdentity(first).code(), FAILED);
  EXPECT_TRUE(RunIdentity(second).ok());
  EXPECT_EQ(LoadIdentity(), 3u);
}

// Ids no load gave out (0 after a failed load, one not reached yet) fail
// quietly, at info level; releasing a released model is an error.
TEST_F(EngineSessionTest, ReleasingAnUnknownIdFailsHarmlessly) {
  const uint32_t id = LoadIdentity();
  StderrCapture capture;
  // The session is fresh, so id is 1 and the loop tries 0 and 2.
  for (uint32_t never_given : {0u, id + 1}) {
    const Status status = session_->ReleaseModel(never_given);
    EXPECT_EQ(status.code(), FAILED);
    EXPECT_THAT(status.message(),
                HasSubstr("model " + std::to_string(never_given)));
  }
  // Checked before the double release below, which does log an error.
  EXPECT_THAT(ErrorLines(capture.Text()), IsEmpty());
  EXPECT_TRUE(session_->ReleaseModel(id).ok());
  EXPECT_EQ(session_->ReleaseModel(id).code(), FAILED);
  // Exactly one error line may exist by now, from the second release; the two unknown ids must
  // have added none.
  EXPECT_THAT(
      ErrorLines(capture.Text()),
      ElementsAre(HasSubstr("cannot release model " + std::to_string(id))));
  // Info records are written before any later error record at the latest.
  EXPECT_THAT(capture.Text(),
              ContainsRegex(" INFO .* cannot release model 0: "));
}

TEST_F(EngineSessionTest, ReleaseDeviceDropsTheModels) {
  const uint32_t id = LoadIdentity();
  // Succeeds with a model still loaded; afterwards its id is unknown both to ExecuteModel and to
  // ReleaseModel.
  EXPECT_TRUE(session_->ReleaseDevice().ok());
  EXPECT_EQ(RunIdentity(id).code(), FAILED);
  EXPECT_EQ(session_->ReleaseModel(id).code(), FAILED);
}

TEST_F(EngineSessionTest, ModelOfAnotherSessionIsUnknown) {
  const uint32_t id = LoadIdentity();
  // Device 1 can be opened because the fixture unset the visibility variable. Nothing is loaded in
  // this session: its own first model could get the same id, and the call below would then run
  // that one instead of failing.
  const std::shared_ptr<InferSession> other =
      InferSession::CreateSession("Oribex", 1);
  ASSERT_NE(other, nullptr);
  TestRequest request({TestTensor::Of<float>(kTypeFloat32, {1}, {1.0f})});
  TestReply reply;
  EXPECT_EQ(other->ExecuteModel(id, request, reply).code(), FAILED);
  // The failed call in the other session must not have disturbed the model in its own.
  EXPECT_TRUE(RunIdentity(id).ok());
}

}  // namespace
}  // namespace test
}  // namespace inference
}  // namespace quarvel
