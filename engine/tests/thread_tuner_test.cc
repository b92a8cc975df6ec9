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
// by count: the search climbs while each count is faster (one untimed call
// and kSamples timed ones per count), never goes past the first count that
// loses, and gives a far slower count one or two calls.
TEST(EngineThreadTunerTest, ClimbsWhileFasterAndStopsAtTheFirstLoss) {
  struct Case {
    const char* what;
    std::map<int, double> cost;
    std::map<int, int> calls;
    int settled;
  };
  const Case cases[] = {
      {"busy machine: 8 is so slow that its first call ends the search",
       {{1, 10.0}, {2, 6.0}, {4, 5.0}, {8, 400.0}, {15, 800.0}},
       {{1, 4}, {2, 4}, {4, 4}, {8, 1}},
       4},
      {"2 stays 3 times slower through its untimed calls: they end the "
       "search",
       {{1, 10.0}, {2, 30.0}, {4, 30.0}, {8, 30.0}, {15, 30.0}},
       {{1, 4}, {2, ThreadTuner::kMaxUntimedCalls}},
       1},
      {"4 loses, so 8 is never tried even though it would win",
       {{1, 10.0}, {2, 5.0}, {4, 7.0}, {8, 1.0}, {15, 1.0}},
       {{1, 4}, {2, 4}, {4, 4}},
       2},
      {"4 ties with 2, so the climb goes on and finds 8",
       {{1, 60.0}, {2, 37.5}, {4, 38.3}, {8, 26.5}, {15, 38.5}},
       {{1, 4}, {2, 4}, {4, 4}, {8, 4}, {15, 4}},
       8},
      {"a small model: 2 already loses",
       {{1, 1.0}, {2, 1.2}, {4, 1.5}, {8, 3.0}, {15, 9.0}},
       {{1, 4}, {2, 4}},
       1},
      {"under 0.5 ms at one thread: no other count is tried",
       {{1, 0.45}, {2, 0.2}, {4, 0.1}, {8, 0.1}, {15, 0.1}},
       {{1, 4}},
       1},
      {"scales all the way",
       {{1, 60.0}, {2, 30.0}, {4, 15.0}, {8, 8.0}, {15, 5.0}},
       {{1, 4}, {2, 4}, {4, 4}, {8, 4}, {15, 4}},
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

// The calls after a change of count pay for the change: untimed, they
// neither drop a count that wins nor count in its median. A first call far
// slower than a new team costs, or calls that stay slow, drop the count.
TEST(EngineThreadTunerTest, TheCallsThatPayForAChangeOfCountAreNotTimed) {
  struct Case {
    const char* what;
    // What the calls after a change to 15 threads, or to any count, cost
    // as a multiple of the count's own cost; later calls cost that.
    std::vector<double> after_change;
    bool at_every_count;
    // The cost at 15 threads, where the others cost 60 / threads + 1.
    double cost_at_15;
    int searched_calls_at_15;
    std::string outcome;
  };
  const Case cases[] = {
      {"the first call at each count costs 8 times a later one",
       {8.0},
       true,
       5.0,
       4,
       "15 threads (median 5 ms; 1: 61 ms, 2: 31 ms, 4: 16 ms, 8: 8.5 ms, "
       "15: 5 ms)"},
      {"a growing team's first four calls are slow, as a 4096-wide MLP's",
       {24.0, 10.0, 14.0, 6.8},
       false,
       2.0,
       6,
       "15 threads (median 2 ms; 1: 61 ms, 2: 31 ms, 4: 16 ms, 8: 8.5 ms, "
       "15: 2 ms)"},
      {"the first call collapses, far beyond a new team's cost",
       {},
       false,
       500.0,
       1,
       "8 threads (median 8.5 ms; 1: 61 ms, 2: 31 ms, 4: 16 ms, 8: 8.5 ms, "
       "15: 500 ms)"},
      {"calls stay 3 times slower than the best",
       {},
       false,
       25.5,
       ThreadTuner::kMaxUntimedCalls,
       "8 threads (median 8.5 ms; 1: 61 ms, 2: 31 ms, 4: 16 ms, 8: 8.5 ms, "
       "15: 25.5 ms)"},
  };
  for (const Case& c : cases) {
    ThreadTuner tuner(15);
    Clock::time_point now{};
    int last_threads = 0;
    size_t calls_since_change = 0;
    int searched_calls_at_15 = 0;
    const auto cost = [&](int threads) {
      if (threads != last_threads) calls_since_change = 0;
      last_threads = threads;
      if (threads == 15 && !tuner.Settled("m")) ++searched_calls_at_15;
      const double base = threads == 15 ? c.cost_at_15 : 60.0 / threads + 1.0;
      const size_t index = calls_since_change++;
      const bool paying =
          (threads == 15 || c.at_every_count) && index < c.after_change.size();
      return paying ? c.after_change[index] * base : base;
    };
    RunCalls(tuner, "m", 40, cost, now);
    EXPECT_EQ(tuner.Outcome("m"), c.outcome) << c.what;
    EXPECT_EQ(searched_calls_at_15, c.searched_calls_at_15) << c.what;
  }
}

// Once the watch has seen the machine fill up, slow calls after a change of
// count are the count's own: that search times from the second call, as
// before, and drops a count whose first timed call is slow.
TEST(EngineThreadTunerTest, ASearchTheWatchStartsTimesFromTheSecondCall) {
  ThreadTuner tuner(15);
  Clock::time_point now{};
  bool loaded = false;
  int last_threads = 0;
  size_t calls_since_change = 0;
  const auto cost = [&](int threads) {
    if (threads != last_threads) calls_since_change = 0;
    last_threads = threads;
    const size_t index = calls_since_change++;
    if (!loaded) return 60.0 / threads + 1.0;
    // Beside other work: 15 collapses, and 8 is slow for its first calls
    // at the count, as a team too large for the free CPUs can be.
    if (threads == 15) return 400.0;
    if (threads == 8) return index < 4 ? 60.0 : 8.5;
    return 60.0 / threads + 1.0;
  };
  RunCalls(tuner, "m", 40, cost, now);
  ASSERT_EQ(tuner.Choose("m", now), 15);
  loaded = true;
  RunCalls(tuner, "m", 40, cost, now);
  EXPECT_EQ(tuner.Choose("m", now), 4);
  EXPECT_EQ(tuner.Outcome("m"),
            "4 threads (median 16 ms; 15: 400 ms, 8: 60 ms, 4: 16 ms, 2: 31 "
            "ms); searched again: 3 calls in a row took over 4 times the 5 ms "
            "searched");
}

TEST(EngineThreadTunerTest, OutcomeNamesTheCountAndEveryMedianTimed) {
  ThreadTuner tuner(4);
  Clock::time_point now{};
  EXPECT_FALSE(tuner.Settled("m"));
  EXPECT_EQ(tuner.Outcome("m"), "");
  const std::map<int, double> cost = {{1, 9.0}, {2, 5.0}, {4, 6.5}};
  bool ended = false;
  for (int i = 0; i < 12; ++i) {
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

TEST(EngineThreadTunerTest, ExploresNoCountAboveTwiceTheCpusThatAreFree) {
  uint64_t free_cpus = 3;
  ThreadTuner tuner(15, [&free_cpus] { return free_cpus; });
  Clock::time_point now{};
  const auto scales = [](int threads) { return 60.0 / threads; };
  std::vector<int> tried = RunCalls(tuner, "m", 30, scales, now);
  EXPECT_EQ(*std::max_element(tried.begin(), tried.end()), 6);
  EXPECT_EQ(tried.back(), 6);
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

// The recheck, for a load that went away or came without slowing calls
// down enough for the watch: after kRecheckCalls calls and
// kRecheckInterval, or after kRecheckMaxInterval whatever the call count.
TEST(EngineThreadTunerTest, ExploresAgainAfterCallsAndTimeOrAfterLongEnough) {
  bool busy = false;
  // Idle, 4 threads win; busy, 1 does, and 4 are 1.5 times slower than
  // idle, too little for the watch.
  const auto cost = [&busy](int threads) {
    return busy ? 0.75 * threads : 8.0 / threads;
  };
  {
    ThreadTuner tuner(4);
    Clock::time_point now{};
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
  {
    ThreadTuner tuner(4);
    Clock::time_point now{};
    busy = false;
    RunCalls(tuner, "m", 20, cost, now);
    busy = true;
    // Few calls: the interval alone does not do, the longer one does.
    now += ThreadTuner::kRecheckInterval;
    EXPECT_EQ(RunCalls(tuner, "m", 10, cost, now).back(), 4);
    now += ThreadTuner::kRecheckMaxInterval;
    EXPECT_EQ(RunCalls(tuner, "m", 20, cost, now).back(), 1);
    EXPECT_EQ(tuner.Outcome("m").substr(tuner.Outcome("m").find("; searched")),
              "; searched again: 18 calls and 330 s since the last search");
  }
}

// The machine fills up after the tuner settled on the whole budget: a few
// calls many times slower than the median it settled on start a new search
// at once, without waiting for the usual recheck; one slow call does not,
// nor do calls of a fraction of a millisecond that are many times slower.
TEST(EngineThreadTunerTest, ASuddenSlowdownExploresAgainAtOnce) {
  ThreadTuner tuner(8);
  Clock::time_point now{};
  bool busy = false;
  bool glitch = false;
  const auto cost = [&](int threads) {
    if (glitch) {
      glitch = false;
      return 100.0;
    }
    return busy ? 2.0 * threads : 16.0 / threads;
  };
  RunCalls(tuner, "m", 20, cost, now);
  ASSERT_EQ(tuner.Choose("m", now), 8);
  glitch = true;
  for (int threads : RunCalls(tuner, "m", 10, cost, now)) {
    EXPECT_EQ(threads, 8);
  }
  busy = true;
  const std::vector<int> after = RunCalls(tuner, "m", 20, cost, now);
  EXPECT_EQ(std::vector<int>(after.begin(), after.begin() + 4),
            std::vector<int>({8, 8, 8, 4}));
  EXPECT_EQ(after.back(), 1);

  ThreadTuner tiny_tuner(8);
  now = Clock::time_point{};
  busy = false;
  const auto tiny_cost = [&](int threads) { return cost(threads) / 20; };
  RunCalls(tiny_tuner, "m", 20, tiny_cost, now);
  busy = true;
  for (int threads : RunCalls(tiny_tuner, "m", 20, tiny_cost, now)) {
    EXPECT_EQ(threads, 8);
  }
}

// Runs calls of `key` until a search has begun and ended (at most 40
// calls, 20 of them searching), and returns the thread count of each call
// the search ran.
std::vector<int> RunTheNextSearch(ThreadTuner& tuner, const std::string& key,
                                  const std::function<double(int)>& cost,
                                  Clock::time_point& now) {
  std::vector<int> searched;
  for (int call = 0; call < 40 && searched.size() < 20; ++call) {
    const bool was_settled = tuner.Settled(key);
    const int threads = RunCalls(tuner, key, 1, cost, now)[0];
    if (!was_settled || !tuner.Settled(key)) searched.push_back(threads);
    if (!searched.empty() && tuner.Settled(key)) break;
  }
  return searched;
}

// The watch's search goes down from the count that slowed down, which stays
// the best so far: work beside the daemon that favours fewer threads ends it
// lower, a slowdown every count shares brings it back after one count below.
// No count above the settled one is timed, none above the CPUs free when
// the search starts, and 1 thread only if it wins; the count that ended it
// gets no second look.
TEST(EngineThreadTunerTest, AWatchSearchGoesDownFromTheCountThatSlowedDown) {
  struct Case {
    const char* what;
    int budget;
    uint64_t free_when_loaded;  // what the CPU meter says beside the load
    std::function<double(int)> loaded_cost;
    std::vector<int> searched;  // the counts of the search, in order
    int settled;
  };
  const Case cases[] = {
      // 8 threads beside 6 spinning processes: a member without a CPU
      // holds up every barrier.
      {"fewer threads win", 8, 8,
       [](int threads) { return threads >= 8 ? 90.0 : 60.0 / threads; },
       {4, 4, 4, 4, 2, 2, 2, 2},
       4},
      {"every count slower", 8, 8,
       [](int threads) { return 2.5 * 60.0 / threads; },
       {4, 4, 4, 4},
       8},
      // Any team larger than the 7 free CPUs collapses, 14 as much as 15.
      {"above the free CPUs all collapse", 15, 7,
       [](int threads) { return threads > 7 ? 1000.0 : 60.0 / threads; },
       {7, 7, 7, 7, 4, 4, 4, 4},
       7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    bool loaded = false;
    ThreadTuner tuner(c.budget, [&] {
      return loaded ? c.free_when_loaded : uint64_t{15};
    });
    Clock::time_point now{};
    const auto cost = [&](int threads) {
      return loaded ? c.loaded_cost(threads) : 60.0 / threads;
    };
    RunCalls(tuner, "m", 16 + ThreadTuner::kWatchCalls, cost, now);
    ASSERT_EQ(tuner.Choose("m", now), c.budget);
    loaded = true;
    EXPECT_EQ(RunTheNextSearch(tuner, "m", cost, now), c.searched);
    EXPECT_EQ(tuner.Choose("m", now), c.settled);
    // No second look at the count that ended it, however long it serves.
    const std::vector<int> later = RunCalls(tuner, "m", 400, cost, now);
    EXPECT_EQ(std::count(later.begin(), later.end(), c.settled), 400);
  }
}

// The watch's search starts no higher than the CPUs free while the slow
// calls ran, not on average since the last search: long quiet minutes
// before the load arrived would make a count that collapses look allowed.
TEST(EngineThreadTunerTest, AWatchSearchReadsTheCpusFreeDuringTheSlowdown) {
  // The CPUs free over the test's clock, and a meter that reads them
  // weighted by time since its reading before.
  uint64_t free_cpus = 15;
  double free_ms = 0;
  double window_ms = 0;
  ThreadTuner tuner(15, [&] {
    const uint64_t reading =
        window_ms > 0 ? static_cast<uint64_t>(free_ms / window_ms + 0.5) : 15;
    free_ms = window_ms = 0;
    return reading;
  });
  // 7 free CPUs beside the load: any team larger collapses.
  const auto cost = [&](int threads) {
    const double ms = free_cpus < 15 && threads > 7 ? 1000.0 : 60.0 / threads;
    free_ms += ms * static_cast<double>(free_cpus);
    window_ms += ms;
    return ms;
  };
  Clock::time_point now{};
  RunCalls(tuner, "m", 16, cost, now);
  ASSERT_EQ(tuner.Choose("m", now), 15);
  RunCalls(tuner, "m", 1000, cost, now);  // 4 s at 15 threads, all free
  free_cpus = 7;
  EXPECT_EQ(RunTheNextSearch(tuner, "m", cost, now),
            std::vector<int>({7, 7, 7, 7, 4, 4, 4, 4}));
  EXPECT_EQ(tuner.Choose("m", now), 7);
}

// A count that ended the climb by losing is timed once more a little later:
// if the loss was noise, the climb goes on from it; if not, the tuner stays
// where it was, and looks no third time. A count that collapsed on its
// untimed call, or lost by less than a millisecond, gets no second look.
TEST(EngineThreadTunerTest, ACountThatLostIsTimedOnceMoreLater) {
  struct Case {
    const char* what;
    std::map<int, double> cost;
    double cost_of_8_while_first_timed;
    int settled_first;
    int settled_at_last;
    int calls_at_8;
  };
  const Case cases[] = {
      {"8 was slow only while first timed",
       {{1, 90.0}, {2, 50.0}, {4, 30.0}, {8, 20.0}, {15, 17.0}},
       40.0,
       4,
       15,
       8},
      {"8 is really slower",
       {{1, 90.0}, {2, 50.0}, {4, 30.0}, {8, 40.0}, {15, 17.0}},
       40.0,
       4,
       4,
       8},
      {"8 lost by less than a millisecond",
       {{1, 9.0}, {2, 5.0}, {4, 3.0}, {8, 3.5}, {15, 1.0}},
       3.5,
       4,
       4,
       4},
      {"8 collapsed on its untimed call",
       {{1, 90.0}, {2, 50.0}, {4, 30.0}, {8, 20.0}, {15, 17.0}},
       400.0,
       4,
       4,
       1},
  };
  for (const Case& c : cases) {
    ThreadTuner tuner(15);
    Clock::time_point now{};
    int calls_at_8 = 0;
    const auto cost = [&](int threads) {
      if (threads == 8 && ++calls_at_8 <= 4) {
        return c.cost_of_8_while_first_timed;
      }
      return c.cost.at(threads);
    };
    std::vector<int> chosen = RunCalls(tuner, "m", 20, cost, now);
    ASSERT_TRUE(tuner.Settled("m")) << c.what;
    EXPECT_EQ(tuner.Choose("m", now), c.settled_first) << c.what;
    // Well past the second look's calls and delay, well before a recheck.
    chosen = RunCalls(tuner, "m", 300, cost, now);
    EXPECT_EQ(chosen.back(), c.settled_at_last) << c.what;
    EXPECT_EQ(calls_at_8, c.calls_at_8) << c.what;
    EXPECT_TRUE(tuner.Settled("m")) << c.what;
  }
}

// The last candidate that came out just slower than the best is timed once
// more too: a near tie on a quiet machine is mostly noise, and the largest
// count is where a ResNet-18 runs fastest there.
TEST(EngineThreadTunerTest, TheLastCountIsTimedOnceMoreAfterANearTie) {
  struct Case {
    const char* what;
    double cost_of_15_while_first_timed;
    double cost_of_15;
    std::string outcome;
  };
  const Case cases[] = {
      {"15 was slow only while first timed", 20.1, 14.5,
       "15 threads (median 14.5 ms; 1: 72 ms, 2: 40 ms, 4: 25 ms, 8: 19 ms, "
       "15: 20.1 ms, 15: 14.5 ms)"},
      {"15 is really a little slower", 20.1, 20.1,
       "8 threads (median 19 ms; 1: 72 ms, 2: 40 ms, 4: 25 ms, 8: 19 ms, "
       "15: 20.1 ms, 15: 20.1 ms)"},
      {"15 was slower by less than a millisecond", 19.5, 19.5,
       "8 threads (median 19 ms; 1: 72 ms, 2: 40 ms, 4: 25 ms, 8: 19 ms, "
       "15: 19.5 ms)"},
  };
  for (const Case& c : cases) {
    ThreadTuner tuner(15);
    Clock::time_point now{};
    int calls_at_15 = 0;
    const std::map<int, double> cost = {
        {1, 72.0}, {2, 40.0}, {4, 25.0}, {8, 19.0}};
    const auto timing = [&](int threads) {
      if (threads != 15) return cost.at(threads);
      return ++calls_at_15 <= 4 ? c.cost_of_15_while_first_timed : c.cost_of_15;
    };
    RunCalls(tuner, "m", 20, timing, now);
    ASSERT_TRUE(tuner.Settled("m")) << c.what;
    EXPECT_EQ(tuner.Choose("m", now), 8) << c.what;
    // Well past the second look's calls and delay, well before a recheck.
    RunCalls(tuner, "m", 300, timing, now);
    EXPECT_EQ(tuner.Outcome("m"), c.outcome) << c.what;
  }
}

// A climb that ran out of counts because few CPUs were free asks again a
// little later: if more are free by then, it climbs on; if not, it stays,
// and tries no other count until the next exploration.
TEST(EngineThreadTunerTest, AClimbHeldByTheFreeCpusLooksAgainLater) {
  struct Case {
    const char* what;
    uint64_t free_later;
    int settled_at_last;
    std::vector<int> counts_tried_later;
  };
  const Case cases[] = {
      {"CPUs freed since", 40, 15, {2, 4, 8, 15}},
      {"a few CPUs freed since", 2, 4, {2, 4}},
      {"still busy", 1, 2, {2}},
  };
  for (const Case& c : cases) {
    uint64_t free_cpus = 1;
    ThreadTuner tuner(15, [&free_cpus] { return free_cpus; });
    Clock::time_point now{};
    const auto scales = [](int threads) { return 60.0 / threads; };
    RunCalls(tuner, "m", 20, scales, now);
    ASSERT_TRUE(tuner.Settled("m")) << c.what;
    EXPECT_EQ(tuner.Choose("m", now), 2) << c.what;
    free_cpus = c.free_later;
    // Well past the second look's calls and delay, well before a recheck.
    std::vector<int> later = RunCalls(tuner, "m", 300, scales, now);
    EXPECT_EQ(later.back(), c.settled_at_last) << c.what;
    std::sort(later.begin(), later.end());
    later.erase(std::unique(later.begin(), later.end()), later.end());
    EXPECT_EQ(later, c.counts_tried_later) << c.what;
    EXPECT_TRUE(tuner.Settled("m")) << c.what;
  }
}

// The watch: calls that stay over twice the searched median, without the
// sudden collapse above, start a search as soon as they are half of the
// latest kWatchCalls calls; calls under twice it never do.
TEST(EngineThreadTunerTest, CallsThatStaySlowerStartASearch) {
  struct Case {
    const char* what;
    double slowdown;
    int searches_after;  // slow calls before the search; 0 for none
  };
  const Case cases[] = {
      {"2.5 times slower", 2.5, ThreadTuner::kWatchCalls / 2},
      {"1.8 times slower", 1.8, 0},
  };
  for (const Case& c : cases) {
    ThreadTuner tuner(8);
    Clock::time_point now{};
    double factor = 1.0;
    const auto cost = [&](int threads) { return factor * 60.0 / threads; };
    // 16 calls of search, then enough at the chosen count to fill the
    // watch.
    RunCalls(tuner, "m", 16 + ThreadTuner::kWatchCalls, cost, now);
    ASSERT_TRUE(tuner.Settled("m")) << c.what;
    factor = c.slowdown;
    int calls = 0;
    while (tuner.Settled("m") && calls < 100) {
      ++calls;
      RunCalls(tuner, "m", 1, cost, now);
      // Choose starts the search, so look before the next call's Record.
      tuner.Choose("m", now);
    }
    EXPECT_EQ(tuner.Settled("m") ? 0 : calls, c.searches_after) << c.what;
  }
  // What the search that follows logs.
  ThreadTuner tuner(8);
  Clock::time_point now{};
  const auto cost = [&](int threads) {
    return (tuner.Settled("m") ? 3.0 : 1.0) * 60.0 / threads;
  };
  RunCalls(tuner, "m", 16 + ThreadTuner::kWatchCalls + 16, cost, now);
  EXPECT_EQ(tuner.Outcome("m"),
            "4 threads (median 15 ms; 8: 22.5 ms, 4: 15 ms, 2: 30 ms); "
            "searched again: the latest 10 calls took a median of 22.5 ms, "
            "over 2 times the 7.5 ms searched");
}

// On a machine where every settled call comes out 3 times slower than the
// search measured, the watch fires again and again: the first search goes at
// once, each later one waits for the gap, which doubles up to kWatchMaxGap;
// after a quiet spell the first goes at once again and the gap is back to
// kWatchGap. One count to choose from keeps each search to its 4 calls.
TEST(EngineThreadTunerTest, TheWatchIsRateLimitedAndBacksOff) {
  using std::chrono::seconds;
  ThreadTuner tuner(1);
  Clock::time_point now{};
  bool noisy = true;
  // One call a second, the way a client that calls rarely would.
  const auto call = [&] {
    const bool was_settled = tuner.Settled("m");
    const int threads = tuner.Choose("m", now);
    const bool started = was_settled && !tuner.Settled("m");
    const double ms = (noisy && tuner.Settled("m") ? 3.0 : 1.0) * 60 / threads;
    const auto elapsed = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(ms));
    tuner.Record("m", threads, elapsed, now + elapsed);
    now += seconds(1);
    return started;
  };
  std::vector<Clock::time_point> starts;
  while (now < Clock::time_point{} + seconds(700)) {
    if (call()) starts.push_back(now - seconds(1));
  }
  std::vector<int64_t> gaps;
  for (size_t i = 1; i < starts.size(); ++i) {
    gaps.push_back(
        std::chrono::duration_cast<seconds>(starts[i] - starts[i - 1]).count());
  }
  // The first: once the warm-up search's 4 calls and the watch's 10 are
  // done.
  ASSERT_FALSE(starts.empty());
  EXPECT_EQ(starts[0] - Clock::time_point{}, seconds(14));
  EXPECT_EQ(gaps, std::vector<int64_t>({30, 60, 120, 240}));
  // Quiet for longer than twice the gap, then noisy again.
  noisy = false;
  const Clock::time_point quiet_until =
      now + 2 * ThreadTuner::kWatchMaxGap + seconds(10);
  while (now < quiet_until) call();
  noisy = true;
  starts.clear();
  const Clock::time_point noisy_until = now + seconds(100);
  const Clock::time_point noisy_from = now;
  while (now < noisy_until) {
    if (call()) starts.push_back(now - seconds(1));
  }
  ASSERT_EQ(starts.size(), 3u);
  EXPECT_LE(starts[0] - noisy_from, seconds(ThreadTuner::kWatchCalls));
  EXPECT_EQ(starts[1] - starts[0], seconds(30));
  EXPECT_EQ(starts[2] - starts[1], seconds(60));
}

// A search whose two best counts came close gives both, for the caller to
// time again; the count it then settles runs every call, and the watch
// compares calls with the median given for it, not with the search's.
TEST(EngineThreadTunerTest, CloseCountsAndTheCountTheCallerSettles) {
  ThreadTuner tuner(15);
  Clock::time_point now{};
  EXPECT_TRUE(tuner.CloseCounts("m", 1.25).empty());
  const std::map<int, double> searched{
      {1, 40.0}, {2, 20.0}, {4, 12.0}, {8, 9.5}, {15, 10.2}};
  RunCalls(
      tuner, "m", 20, [&](int threads) { return searched.at(threads); }, now);
  ASSERT_TRUE(tuner.Settled("m"));
  EXPECT_EQ(tuner.CloseCounts("m", 1.25), std::vector<int>({8, 15}));
  EXPECT_EQ(tuner.CloseCounts("m", 1.05), std::vector<int>({8}));

  // Over twice the searched 9.5 ms, under twice the 30 ms settled.
  tuner.Settle("m", 15, milliseconds(30));
  const auto later = [](int) { return 25.0; };
  for (int threads :
       RunCalls(tuner, "m", 2 * ThreadTuner::kWatchCalls, later, now)) {
    EXPECT_EQ(threads, 15);
  }
  EXPECT_TRUE(tuner.Settled("m"));
}

// Past kMaxKeys keys or kMaxKeyBytes of key text, the key used least
// recently is forgotten, and the keys in use keep their counts.
TEST(EngineThreadTunerTest, ForgetsTheLeastRecentlyUsedKeyPastTheLimits) {
  const auto two_wins = [](int threads) { return 4.0 / threads; };
  {
    ThreadTuner tuner(2);
    Clock::time_point now{};
    RunCalls(tuner, "kept", 10, two_wins, now);
    RunCalls(tuner, "dropped", 10, two_wins, now);
    for (size_t i = 0; i < 2 * ThreadTuner::kMaxKeys; ++i) {
      RunCalls(tuner, "shape " + std::to_string(i), 1, two_wins, now);
      if (i == 0) RunCalls(tuner, "dropped", 1, two_wins, now);
      RunCalls(tuner, "kept", 1, two_wins, now);
    }
    EXPECT_TRUE(tuner.Settled("kept"));
    EXPECT_EQ(tuner.Choose("kept", now), 2);
    // Forgotten, so it is timed again from the first candidate.
    EXPECT_FALSE(tuner.Settled("dropped"));
    EXPECT_EQ(tuner.Choose("dropped", now), 1);
  }
  {
    ThreadTuner tuner(2);
    Clock::time_point now{};
    const std::string large(ThreadTuner::kMaxKeyBytes / 4, 'x');
    RunCalls(tuner, "kept", 10, two_wins, now);
    for (int i = 0; i < 4; ++i) {
      RunCalls(tuner, large + std::to_string(i), 10, two_wins, now);
    }
    // Four large keys are a little more than the room: the fourth made the
    // tuner forget the two used least recently.
    EXPECT_FALSE(tuner.Settled("kept"));
    EXPECT_FALSE(tuner.Settled(large + "0"));
    EXPECT_TRUE(tuner.Settled(large + "1"));
    EXPECT_TRUE(tuner.Settled(large + "3"));
  }
}

}  // namespace
}  // namespace inference
}  // namespace quarvel
