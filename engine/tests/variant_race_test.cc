// The race among the (variant, thread count) pairs a model could serve in,
// driven with made-up timings.
#include "model/variant_race.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace quarvel {
namespace inference {
namespace {

using ::testing::SizeIs;

// The timing source of a race: cost(entrant, call) is the time of that
// entrant's call-th timed call (from 0); `order` receives every call.
struct FakeTimer {
  std::function<double(size_t entrant, int call)> cost;
  std::vector<size_t> order;
  std::vector<int> calls;

  TimeEntrant Source() {
    return [this](size_t entrant, double* ms) {
      if (calls.size() <= entrant) calls.resize(entrant + 1);
      order.push_back(entrant);
      *ms = cost(entrant, calls[entrant]++);
      return Status();
    };
  }
};

RaceTimes RaceWith(size_t entrants, FakeTimer& timer) {
  return Race(entrants, timer.Source());
}

// Whatever slows the first call of each round (the change from the last
// entrant of the round before) must not fall on one entrant each time: it
// would lose however fast it is.
TEST(EngineVariantRaceTest, TheFirstCallOfARoundFallsOnEachEntrantInTurn) {
  // Far enough apart that the race ends after its first rounds, each of
  // which times all three.
  const std::vector<double> cost{10.0, 12.0, 13.0};
  FakeTimer timer;
  size_t call = 0;
  timer.cost = [&](size_t entrant, int) {
    const bool first_of_round = call++ % cost.size() == 0;
    return cost[entrant] * (first_of_round ? 3 : 1);
  };
  const RaceTimes times = RaceWith(cost.size(), timer);
  ASSERT_EQ(times.rounds, kMinRaceRounds);
  const std::vector<double> medians = RaceMedians(times);
  EXPECT_EQ(medians, cost);
  const std::vector<RaceEntrant> entrants{{0, 8}, {0, 15}, {1, 8}};
  EXPECT_EQ(RaceWinner(entrants, times, medians), 0u);
}

// Three calls each on a busy machine can put the slower of two close pairs
// ahead: the finalists are timed on until the faster shows, while a pair
// clearly behind is timed no more.
TEST(EngineVariantRaceTest, CloseEntrantsAreTimedOnAndTheRestDropped) {
  FakeTimer timer;
  timer.cost = [](size_t entrant, int call) {
    switch (entrant) {
      case 0:  // the faster, unlucky in the first rounds
        return call < kMinRaceRounds ? 11.0 : 10.0;
      case 1:
        return 10.4;
      default:
        return 20.0;
    }
  };
  const RaceTimes times = RaceWith(3, timer);
  EXPECT_EQ(times.rounds, kMaxRaceRounds);
  EXPECT_THAT(times.samples[0], SizeIs(kMaxRaceRounds));
  EXPECT_THAT(times.samples[1], SizeIs(kMaxRaceRounds));
  EXPECT_THAT(times.samples[2], SizeIs(kMinRaceRounds));
  const std::vector<RaceEntrant> entrants{{0, 8}, {0, 15}, {1, 8}};
  EXPECT_EQ(RaceWinner(entrants, times, RaceMedians(times)), 0u);
}

// The rounds after the first end early when they stop being needed: one
// entrant left, a clear lead, or the time they may take spent.
TEST(EngineVariantRaceTest, RoundsEndWhenTheOutcomeIsClearOrTimeIsUp) {
  struct Case {
    const char* what;
    std::vector<double> cost;
    int rounds;
  };
  const Case cases[] = {
      {"a clear lead after the first rounds", {10.0, 12.0}, kMinRaceRounds},
      {"a near tie of small calls: every round", {3.0, 3.1}, kMaxRaceRounds},
      // 2 x 400 ms a round: the second round past the first ones spends
      // the budget.
      {"a near tie of large calls: until the budget is spent",
       {400.0, 401.0},
       kMinRaceRounds + 2},
      {"one entrant: no race", {5.0}, 0},
  };
  for (const Case& c : cases) {
    FakeTimer timer;
    timer.cost = [&c](size_t entrant, int) { return c.cost[entrant]; };
    EXPECT_EQ(RaceWith(c.cost.size(), timer).rounds, c.rounds) << c.what;
  }
}

TEST(EngineVariantRaceTest, AFailingEntrantLeavesTheRaceWithItsReason) {
  int calls = 0;
  const RaceTimes times = Race(3, [&calls](size_t entrant, double* ms) {
    ++calls;
    *ms = 1.0 + entrant;
    if (entrant == 0 && calls > 3) return Status(FAILED, "out of memory");
    return Status();
  });
  EXPECT_EQ(times.errors[0].message(), "out of memory");
  EXPECT_THAT(times.samples[0], SizeIs(1));
  EXPECT_TRUE(times.errors[1].ok());
  EXPECT_TRUE(times.errors[2].ok());
  EXPECT_THAT(times.samples[1], SizeIs(kMinRaceRounds));
}

// Plain, at whichever count is fastest for it, unless a variant is
// kMinVariantGain faster; never an entrant that failed.
TEST(EngineVariantRaceTest, TheWinnerIsPlainUnlessAVariantIsClearlyFaster) {
  struct Case {
    const char* what;
    std::vector<RaceEntrant> entrants;
    std::vector<double> medians;
    std::vector<bool> failed;
    size_t winner;
  };
  const Case cases[] = {
      {"a variant 3% faster", {{0, 8}, {1, 8}}, {10.0, 9.7}, {}, 0},
      {"a variant 10% faster", {{0, 8}, {1, 8}}, {10.0, 9.0}, {}, 1},
      {"plain faster at its second count",
       {{0, 15}, {0, 8}, {1, 15}},
       {10.0, 8.0, 7.8},
       {},
       1},
      {"the fastest failed",
       {{0, 8}, {1, 8}, {2, 8}},
       {10.0, 5.0, 9.0},
       {false, true, false},
       2},
  };
  for (const Case& c : cases) {
    RaceTimes times;
    for (size_t i = 0; i < c.entrants.size(); ++i) {
      times.samples.push_back({c.medians[i]});
      const bool failed = i < c.failed.size() && c.failed[i];
      times.errors.push_back(failed ? Status(FAILED, "failed") : Status());
    }
    EXPECT_EQ(RaceWinner(c.entrants, times, c.medians), c.winner) << c.what;
  }
}

}  // namespace
}  // namespace inference
}  // namespace quarvel
