// Sessions run every forward on their one execution thread, so that
// libtorch keeps one OpenMP team however many threads call: callers that
// each entered a parallel region themselves would each start a team of
// their own.
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "engine_test_support.h"
#include "qv_inference.h"
#include "script_models.h"

namespace quarvel {
namespace inference {
namespace test {
namespace {

constexpr int kIntraOpThreads = 4;
constexpr int kCallers = 3;
// Enough elements that relu splits them over the intra-op threads (ATen's
// grain is 32768 elements).
constexpr int64_t kElements = 1 << 20;

// The threads of this process now.
int ThreadCount() {
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(tasks);
  return count;
}

bool RunRelu(InferSession& session, uint32_t id) {
  std::vector<float> values(kElements);
  for (int64_t i = 0; i < kElements; ++i) values[i] = i % 2 == 0 ? -1.0f : 2.0f;
  const TestRequest request({TestTensor::Of(kTypeFloat32, {kElements}, values)});
  TestReply reply;
  if (!session.ExecuteModel(id, request, reply).ok()) return false;
  const std::vector<float> out = reply.outputs.at(0).Values<float>();
  for (int64_t i = 0; i < kElements; ++i) {
    if (out[i] != (i % 2 == 0 ? 0.0f : 2.0f)) return false;
  }
  return true;
}

// Runs a parallel forward from this thread, then from kCallers threads that
// stay alive until all have run theirs, and exits 0 when the callers added
// only themselves to the process: no OpenMP team of their own.
[[noreturn]] void CallFromManyThreadsAndCountThreads() {
  const std::shared_ptr<InferSession> session =
      InferSession::CreateSession("Oribex", 0);
  uint32_t id = 0;
  if (session == nullptr ||
      !session->LoadModelFromFile(
                   SaveScriptModel("def forward(self, x):\n"
                                   "    return torch.relu(x)\n"),
                   id)
           .ok() ||
      !RunRelu(*session, id)) {
    std::fprintf(stderr, "the session cannot run the model\n");
    ExitNow(2);
  }
  const int after_first = ThreadCount();

  std::atomic<int> ran{0};
  std::atomic<bool> all_correct{true};
  std::promise<void> counted;
  std::shared_future<void> may_end = counted.get_future().share();
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      if (!RunRelu(*session, id)) all_correct = false;
      ran.fetch_add(1);
      may_end.wait();
    });
  }
  while (ran.load() < kCallers) std::this_thread::yield();
  const int with_callers = ThreadCount();
  counted.set_value();
  for (std::thread& caller : callers) caller.join();

  std::fprintf(stderr, "threads after the first call %d, with %d callers %d\n",
               after_first, kCallers, with_callers);
  ExitNow(all_correct && with_callers == after_first + kCallers ? 0 : 1);
}

class EngineThreadedSessionDeathTest : public ::testing::Test {
 protected:
  // libtorch takes its thread counts once per process: a fresh child.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(EngineThreadedSessionDeathTest, CallersFromManyThreadsShareOneTeam) {
  ScopedEnv devices("QUARVEL_VISIBLE_DEVICES", std::nullopt);
  ScopedEnv threads("QUARVEL_NUM_THREADS", std::to_string(kIntraOpThreads));
  EXPECT_EXIT(CallFromManyThreadsAndCountThreads(),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace test
}  // namespace inference
}  // namespace quarvel
