// The thread tuner, driven with made-up timings on a made-up clock.
#include "threads/thread_tuner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace quarvel {
namespace inference {
namespace {

using std::chrono::milliseconds;
using Clock = ThreadTuner::Clock;

// Runs `calls` calls of `key`, each taking cost(threads), and returns the
// thread count of each call.
std::vector<int> RunCalls(ThreadTuner& tuner, const std::string& key,
                          int calls, const std::function<double(int)>& cost,
                          Clock::time_point& now) {
  std::vector<int> chosen;
  for (int i = 0; i < calls; ++i) {
    const int threads = tuner.Choose(key, now);
    const auto elapsed = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(cost(threads)));
    now += elapsed;
    tuner.Record(key, threads, elapsed, now);
    chosen.push_back(threads);
  }
  return chosen;
}

TEST(EngineThreadTunerTest, CandidatesArePowersOfTwoAndTheBudget) {
  EXPECT_EQ(ThreadTuner(1).candidates(), std::vector<int>({1}));
  EXPECT_EQ(ThreadTuner(2).candidates(), std::vector<int>({1, 2}));
  EXPECT_EQ(ThreadTuner(8).candidates(), std::vector<int>({1, 2, 4, 8}));
  EXPECT_EQ(ThreadTuner(15).candidates(),
            std::vector<int>({1, 2, 4, 8, 15}));
  EXPECT_EQ(ThreadTuner(0).candidates(), std::vector<int>({1}));
}

TEST(EngineThreadTunerTest, SettlesOnTheFastestCountForEachKey) {
  ThreadTuner tuner(15);
  Clock::time_point now{};
  // A large model that scales, and a small one that only loses.
  const auto large = [](int threads) { return 60.0 / threads + 1.0; };
  const auto small = [](int threads) { return 1.0 + 0.5 * (threads - 1); };
  RunCalls(tuner, "large", 40, large, now);
  RunCalls(tuner, "small", 40, small, now);
  for (int threads : RunCalls(tuner, "large", 10, large, now)) {
    EXPECT_EQ(threads, 15);
  }
  for (int threads : RunCalls(tuner, "small", 10, small, now)) {
    EXPECT_EQ(threads, 1);
  }
}

TEST(EngineThreadTunerTest, ACountFarSlowerThanTheBestGetsOneCall) {
  ThreadTuner tuner(15);
  Clock::time_point now{};
  // A busy machine: large teams are many times slower.
  const std::map<int, double> cost = {
      {1, 10.0}, {2, 6.0}, {4, 5.0}, {8, 200.0}, {15, 400.0}};
  const std::vector<int> chosen =
      RunCalls(tuner, "m", 30, [&](int t) { return cost.at(t); }, now);
  std::map<int, int> calls_at;
  for (int threads : chosen) ++calls_at[threads];
  EXPECT_EQ(calls_at[8], 1);
  EXPECT_EQ(calls_at[15], 1);
  EXPECT_EQ(chosen.back(), 4);
}

TEST(EngineThreadTunerTest, ExploresAgainOnlyAfterEnoughCallsAndTime) {
  ThreadTuner tuner(4);
  Clock::time_point now{};
  bool busy = false;
  // Idle, 4 threads win; busy, 1 does.
  const auto cost = [&busy](int threads) {
    return busy ? 1.0 * threads : 8.0 / threads;
  };
  RunCalls(tuner, "m", 20, cost, now);
  busy = true;
  // Enough calls but not enough time: still 4.
  for (int threads :
       RunCalls(tuner, "m", ThreadTuner::kRecheckCalls, cost, now)) {
    EXPECT_EQ(threads, 4);
  }
  now += ThreadTuner::kRecheckInterval;
  const std::vector<int> after = RunCalls(tuner, "m", 20, cost, now);
  EXPECT_EQ(after.back(), 1);
}

TEST(EngineThreadTunerTest, ForgetsEveryKeyPastTheLimitInsteadOfGrowing) {
  ThreadTuner tuner(2);
  Clock::time_point now{};
  const auto two_wins = [](int threads) { return 4.0 / threads; };
  RunCalls(tuner, "kept", 10, two_wins, now);
  EXPECT_EQ(tuner.Choose("kept", now), 2);
  for (size_t i = 0; i < ThreadTuner::kMaxKeys; ++i) {
    RunCalls(tuner, "shape " + std::to_string(i), 1, two_wins, now);
  }
  // Forgotten, so it is timed again from the first candidate.
  EXPECT_EQ(tuner.Choose("kept", now), 1);
}

}  // namespace
}  // namespace inference
}  // namespace quarvel
