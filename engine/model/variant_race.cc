/*
 * Measures entrants in rounds and picks one by its median. Race collects samples and a status per
 * entrant, narrowing the field through Finalists once the first rounds are in; RaceMedians reduces
 * the samples, and RaceWinner weighs the medians of those that finished. Entrants are known by
 * index alone, so the vectors passed between these functions must line up.
 */
#include "model/variant_race.h"

#include <algorithm>
#include <limits>

namespace quarvel {
namespace inference {
namespace {

// Takes a copy because nth_element reorders it. An even count gives the upper middle value: 1, 2,
// 3, 4 gives 3.
double MedianOf(std::vector<double> samples) {
  if (samples.empty()) return 0;
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2,
                   samples.end());
  return samples[samples.size() / 2];
}

// The entrants still in the race within kFinalistMargin of the fastest.
std::vector<size_t> Finalists(const RaceTimes& times,
                              const std::vector<size_t>& running) {
  const std::vector<double> medians = RaceMedians(times);
  double fastest = std::numeric_limits<double>::infinity();
  for (const size_t i : running) fastest = std::min(fastest, medians[i]);
  std::vector<size_t> finalists;
  for (const size_t i : running) {
    // With a fastest median of 10 ms, 10.9 stays and 11.5 goes.
    if (medians[i] <= fastest * (1 + kFinalistMargin)) finalists.push_back(i);
  }
  return finalists;
}

}  // namespace

RaceTimes Race(size_t entrant_count, const TimeEntrant& time) {
  RaceTimes times;
  times.samples.resize(entrant_count);
  times.errors.resize(entrant_count);
  std::vector<size_t> running(entrant_count);
  for (size_t i = 0; i < entrant_count; ++i) running[i] = i;
  double finalist_ms = 0;
  while (running.size() > 1 && times.rounds < kMaxRaceRounds) {
    if (times.rounds >= kMinRaceRounds) {
      // Checked between rounds only, so a round once begun is finished even if it overruns the
      // budget.
      if (finalist_ms >= kFinalistBudgetMs) break;
      running = Finalists(times, running);
      if (running.size() < 2) break;
    }
    // With three entrants, round 1 runs them in the order 1, 2, 0.
    const size_t first = static_cast<size_t>(times.rounds) % running.size();
    std::vector<size_t> finished;
    for (size_t k = 0; k < running.size(); ++k) {
      const size_t i = running[(first + k) % running.size()];
      double ms = 0;
      Status status = time(i, &ms);
      if (!status.ok()) {
        times.errors[i] = std::move(status);
        continue;
      }
      times.samples[i].push_back(ms);
      if (times.rounds >= kMinRaceRounds) finalist_ms += ms;
      finished.push_back(i);
    }
    // The rotation left them out of order; the next round's turn counts from index order.
    std::sort(finished.begin(), finished.end());
    running = std::move(finished);
    ++times.rounds;
  }
  return times;
}

std::vector<double> RaceMedians(const RaceTimes& times) {
  std::vector<double> medians;
  for (const std::vector<double>& samples : times.samples) {
    medians.push_back(MedianOf(samples));
  }
  return medians;
}

size_t RaceWinner(const std::vector<RaceEntrant>& entrants,
                  const RaceTimes& times, const std::vector<double>& medians) {
  // The entrant count stands for "none found yet". The strict comparisons below keep the earlier
  // entrant on a tie.
  size_t fastest = entrants.size();
  size_t fastest_plain = entrants.size();
  for (size_t i = 0; i < entrants.size(); ++i) {
    if (!times.errors[i].ok() || times.samples[i].empty()) continue;
    if (fastest == entrants.size() || medians[i] < medians[fastest]) {
      fastest = i;
    }
    if (entrants[i].variant == 0 && (fastest_plain == entrants.size() ||
                                     medians[i] < medians[fastest_plain])) {
      fastest_plain = i;
    }
  }
  if (fastest_plain == entrants.size()) return fastest;
  // Against plain at 100 ms, a variant at 96 yields and one at 94 serves.
  if (entrants[fastest].variant != 0 &&
      medians[fastest] > medians[fastest_plain] * (1 - kMinVariantGain)) {
    return fastest_plain;
  }
  return fastest;
}

}  // namespace inference
}  // namespace quarvel
