// The thread tuner, driven with made-up timings on a made-up clock.
#include "threads/thread_tuner.h"

#include <gtest/gtest.h>

#include <algorithm>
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
std::vector<int> RunCalls(ThreadTuner& tuner, const std::string& key, int calls,
                          const std::function<double(int)>& cost,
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
  EXPECT_EQ(ThreadTuner(15).candidates(), std::vector<int>({1, 2, 4, 8, 15}));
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

// How many calls each count got, and where the tuner settled, for costs
// by count: the search climbs while each count is faster, gives a far
// slower count one call, and never goes past the first count that loses.
TEST(EngineThreadTunerTest, ClimbsWhileFasterAndStopsAtTheFirstLoss) {
  struct Case {
    const char* what;
    std::map<int, double> cost;
    std::map<int, int> calls;
    int settled;
  };
  const Case cases[] = {
      {"busy machine: 8 is far slower",
       {{1, 10.0}, {2, 6.0}, {4, 5.0}, {8, 200.0}, {15, 400.0}},
       {{1, 3}, {2, 3}, {4, 3}, {8, 1}},
       4},
      {"4 loses, so 8 is never tried even though it would win",
       {{1, 10.0}, {2, 5.0}, {4, 7.0}, {8, 1.0}, {15, 1.0}},
       {{1, 3}, {2, 3}, {4, 3}},
       2},
      {"a small model: 2 already loses",
       {{1, 1.0}, {2, 1.2}, {4, 1.5}, {8, 3.0}, {15, 9.0}},
       {{1, 3}, {2, 3}},
       1},
      {"scales all the way",
       {{1, 60.0}, {2, 30.0}, {4, 15.0}, {8, 8.0}, {15, 5.0}},
       {{1, 3}, {2, 3}, {4, 3}, {8, 3}, {15, 3}},
       15},
  };
  for (const Case& c : cases) {
    ThreadTuner tuner(15);
    Clock::time_point now{};
    const std::vector<int> chosen = RunCalls(
        tuner, "m", 40, [&](int t) { return c.cost.at(t); }, now);
    size_t exploring_calls = 0;
    for (const auto& entry : c.calls) exploring_calls += entry.second;
    std::map<int, int> calls;
    for (size_t i = 0; i < exploring_calls; ++i) ++calls[chosen[i]];
    EXPECT_EQ(calls, c.calls) << c.what;
    for (size_t i = exploring_calls; i < chosen.size(); ++i) {
      EXPECT_EQ(chosen[i], c.settled) << c.what << ", call " << i;
    }
    EXPECT_TRUE(tuner.Settled("m")) << c.what;
  }
}

TEST(EngineThreadTunerTest, OutcomeNamesTheCountAndEveryMedianTimed) {
  ThreadTuner tuner(4);
  Clock::time_point now{};
  EXPECT_FALSE(tuner.Settled("m"));
  EXPECT_EQ(tuner.Outcome("m"), "");
  const std::map<int, double> cost = {{1, 9.0}, {2, 5.0}, {4, 6.5}};
  bool ended = false;
  for (int i = 0; i < 9; ++i) {
    const int threads = tuner.Choose("m", now);
    ended = tuner.Record(
        "m", threads,
        std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(cost.at(threads))),
        now);
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(tuner.Outcome("m"),
            "2 threads (median 5 ms; 1: 9 ms, 2: 5 ms, 4: 6.5 ms)");
}

TEST(EngineThreadTunerTest, ExploresNoCountAboveTheCpusThatAreFree) {
  uint64_t free_cpus = 3;
  ThreadTuner tuner(15, [&free_cpus] { return free_cpus; });
  Clock::time_point now{};
  const auto scales = [](int threads) { return 60.0 / threads; };
  std::vector<int> tried = RunCalls(tuner, "m", 30, scales, now);
  EXPECT_EQ(*std::max_element(tried.begin(), tried.end()), 3);
  EXPECT_EQ(tried.back(), 3);
  // Less than a CPU free: 2 is still tried, and wins here.
  free_cpus = 1;
  RunCalls(tuner, "m", ThreadTuner::kRecheckCalls, scales, now);
  now += ThreadTuner::kRecheckInterval;
  tried = RunCalls(tuner, "m", 30, scales, now);
  EXPECT_EQ(*std::max_element(tried.begin(), tried.end()), 2);
  EXPECT_EQ(tried.back(), 2);
  // More free CPUs by the next exploration: it reaches the budget.
  free_cpus = 40;
  RunCalls(tuner, "m", ThreadTuner::kRecheckCalls, scales, now);
  now += ThreadTuner::kRecheckInterval;
  tried = RunCalls(tuner, "m", 30, scales, now);
  EXPECT_EQ(tried.back(), 15);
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
