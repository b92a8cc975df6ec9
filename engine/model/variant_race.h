// Times the (variant, thread count) pairs a model could serve in against
// each other, and picks the one to serve.
#ifndef QUARVEL_ENGINE_VARIANT_RACE_H_
#define QUARVEL_ENGINE_VARIANT_RACE_H_

#include <cstddef>
#include <functional>
#include <vector>

#include "qv_inference.h"

namespace quarvel {
namespace inference {

// A variant must be faster than plain by this share to serve instead:
// within it, timings on a shared machine differ by noise, and plain is what
// the model's author ran.
inline constexpr double kMinVariantGain = 0.05;

// Rounds that time every entrant once, in turn.
inline constexpr int kMinRaceRounds = 3;
// Entrants within this share of the fastest median after kMinRaceRounds
// are finalists, which keep being timed: three samples each cannot tell
// apart two pairs a few percent apart on a busy machine (an encoder timed
// its searched 15 threads ahead of 8, then served 30% slower on 15 than
// the same forward ran on 8). It is wider than kMinVariantGain, so that a
// variant near that threshold gets the finalists' rounds too.
inline constexpr double kFinalistMargin = 0.10;
// The finalists' rounds end at kMaxRaceRounds rounds in all, or once their
// timed calls have taken kFinalistBudgetMs, whichever comes first: the
// race must not keep a large model from serving for long.
inline constexpr int kMaxRaceRounds = 9;
inline constexpr double kFinalistBudgetMs = 1500;

// A pair in the race: the model's variant `variant` (0 is plain) at
// `threads` intra-op threads (0: the count set for the process).
struct RaceEntrant {
  size_t variant = 0;
  int threads = 0;
};

// What a race measured, entrant by entrant.
struct RaceTimes {
  // The timed calls of each entrant, in the order they ran.
  std::vector<std::vector<double>> samples;
  // Why each entrant left the race, or success for one that did not.
  std::vector<Status> errors;
  int rounds = 0;
};

// Times one call of entrant `index`; `ms` receives its time. A failure
// takes the entrant out of the race.
using TimeEntrant = std::function<Status(size_t index, double* ms)>;

// Runs the race among `entrant_count` entrants. Each round times every
// entrant still in it once, in turn, the first of the round one further
// along each time, so that load that comes and goes on the machine slows
// them alike. After kMinRaceRounds rounds, only the finalists (within
// kFinalistMargin of the fastest median) are timed, while there are at
// least two of them, until kMaxRaceRounds rounds in all or until the
// finalists' rounds have taken kFinalistBudgetMs of timed calls.
RaceTimes Race(size_t entrant_count, const TimeEntrant& time);

// The median of each entrant's samples; 0 for one that has none.
std::vector<double> RaceMedians(const RaceTimes& times);

// The entrant to serve, given each one's median (RaceMedians) and whether
// it finished (no error): the fastest, unless that is a variant other than
// plain and not kMinVariantGain faster than the fastest plain entrant,
// which then serves. Plain entrants must all have finished.
size_t RaceWinner(const std::vector<RaceEntrant>& entrants,
                  const RaceTimes& times, const std::vector<double>& medians);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_VARIANT_RACE_H_
