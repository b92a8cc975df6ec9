/*
 * Picks the form of a model that will serve by running the candidates against each other on the
 * warm-up inputs. Plain is tuned first; an optimized variant must then match plain's outputs, warm
 * up and finish its own thread search to become a candidate. Candidates become race entrants, one
 * per thread count, and the winner is settled before the other variants are freed. The runner acts
 * on whichever variant the model has in use, so the order of UseVariant and runner calls matters
 * throughout.
 */
#include "model/variant_choice.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "env_settings.h"
#include "model/variant_race.h"
#include "qv_log.h"

namespace quarvel {
namespace inference {
namespace {

std::string Milliseconds(double ms) {
  std::ostringstream text;
  // Three significant digits, so 12.345 reads "12.3 ms".
  text.precision(3);
  text << ms << " ms";
  return text.str();
}

// " at 8 threads"; "" for the count set for the process.
std::string ThreadsText(int threads) {
  if (threads == 0) return "";
  return " at " + std::to_string(threads) +
         (threads == 1 ? " thread" : " threads");
}

std::string Joined(const std::vector<std::string>& parts) {
  std::string text;
  for (const std::string& part : parts) {
    text += (text.empty() ? "" : "; ") + part;
  }
  return text;
}

}  // namespace

Status ChooseVariant(TorchModel& model, const std::vector<InputView>& inputs,
                     const VariantRunner& runner, int* runs) {
  if (!ReadSwitchSetting(kOptimizeVariable, true)) {
    QV_LOG(kSubmoduleInference, kLogLevelInfo)
        << "model " << model.file_name()
        << " serves plain: " << kOptimizeVariable << " is off";
    // Plain still needs its thread search, so the switch skips the variants but not the tuning.
    return runner.tune(runs);
  }
  std::string skipped;
  std::vector<std::string> failures;
  model.AddOptimizedVariants(inputs, &skipped, &failures);
  // Plain is still the variant in use here. A failure ends the choice, as there is nothing to fall
  // back on.
  Status status = runner.tune(runs);
  if (!status.ok()) return status;

  // The variants still in the running, plain first; why the others are not.
  std::vector<size_t> candidates{0};
  // Indexed by variant number, hence sized only once the variants exist; plain's slot stays empty
  // because it is not compared with itself.
  std::vector<std::string> moved(model.variant_count());
  std::vector<std::string> not_timed;
  for (size_t i = 1; i < model.variant_count(); ++i) {
    const std::string& name = model.variant_name(i);
    double share = 0;
    status = model.CheckVariant(i, inputs, &share);
    *runs += 2;
    if (status.code() == INVALID_INPUTS) {
      // Nothing to compare against: no variant can be trusted.
      not_timed.push_back("no variant is checked, since " + status.message());
      break;
    }
    if (!status.ok()) {
      failures.push_back(name + ": " + status.message());
      continue;
    }
    model.UseVariant(i);
    // The status is success on entry, since the check passed. The first failed call ends the loop
    // and skips the thread search, but still counts in `runs`.
    for (int run = 0; run < kVariantWarmupRuns && status.ok(); ++run) {
      status = model.Rehearse(inputs);
      ++*runs;
    }
    if (status.ok()) status = runner.tune(runs);
    // Plain goes back before the status is tested, so a rejected variant is not left in use.
    model.UseVariant(0);
    if (!status.ok()) {
      failures.push_back(name + ": " + status.message());
      continue;
    }
    std::ostringstream text;
    text.precision(2);
    text << " (outputs moved by " << share << " of their largest magnitude)";
    moved[i] = text.str();
    candidates.push_back(i);
  }

  // Each candidate at the counts its search came closest on.
  std::vector<RaceEntrant> entrants;
  // The counts are those of the variant in use, hence the switch before asking. Plain is the first
  // candidate, so its entrants head the list, which the fallback after a failed settle relies on.
  for (const size_t i : candidates) {
    model.UseVariant(i);
    for (const int threads : runner.counts()) {
      entrants.push_back(RaceEntrant{i, threads});
    }
  }
  model.UseVariant(0);
  // With a lone entrant no race runs: these sizes then give it a median of 0 and no error, and
  // `winner` stays 0.
  RaceTimes times;
  times.samples.resize(entrants.size());
  times.errors.resize(entrants.size());
  size_t winner = 0;
  if (entrants.size() > 1) {
    times = Race(entrants.size(), [&](size_t index, double* ms) {
      const RaceEntrant& entrant = entrants[index];
      model.UseVariant(entrant.variant);
      Status result = runner.run(entrant.threads, ms);
      // Overwrites the time the first call left in `ms`, so only this one is kept.
      if (result.ok()) result = runner.run(entrant.threads, ms);
      *runs += 2;
      model.UseVariant(0);
      return result;
    });
    std::vector<bool> failed(model.variant_count(), false);
    for (size_t e = 0; e < entrants.size(); ++e) {
      const size_t variant = entrants[e].variant;
      if (times.errors[e].ok() || failed[variant]) continue;
      // RaceWinner needs plain's entrants to have finished, so a failure of plain is returned
      // instead of being listed.
      if (variant == 0) return times.errors[e];
      failed[variant] = true;
      failures.push_back(model.variant_name(variant) + ": " +
                         times.errors[e].message());
    }
    // One failure is enough: the variant's other entrant is out too.
    for (size_t e = 0; e < entrants.size(); ++e) {
      if (failed[entrants[e].variant] && times.errors[e].ok()) {
        times.errors[e] = Status(FAILED, "its variant failed");
      }
    }
  }
  const std::vector<double> medians = RaceMedians(times);
  if (entrants.size() > 1) winner = RaceWinner(entrants, times, medians);

  std::vector<std::string> timed;
  for (const size_t i : candidates) {
    std::string text;
    // An entrant dropped as too slow still has samples and is listed; a failed one is not. The
    // text reads, say, "plain 12.3 ms at 8 threads, 12.9 ms at 15 threads".
    for (size_t e = 0; e < entrants.size(); ++e) {
      if (entrants[e].variant != i || !times.errors[e].ok() ||
          times.samples[e].empty()) {
        continue;
      }
      text += (text.empty() ? model.variant_name(i) + " " : ", ") +
              Milliseconds(medians[e]) + ThreadsText(entrants[e].threads);
    }
    if (!text.empty()) timed.push_back(text + moved[i]);
  }
  const bool compared = entrants.size() > 1;
  size_t best = entrants.empty() ? 0 : entrants[winner].variant;
  if (compared) {
    model.UseVariant(best);
    status = runner.settle(entrants[winner].threads, medians[winner], runs);
    if (!status.ok() && best != 0) {
      // It ran in the race; should it fail now, plain serves after all.
      failures.push_back(model.variant_name(best) + ": " + status.message());
      best = 0;
      // Plain's entrants come first, so their indices are the same.
      std::vector<RaceEntrant> plain;
      for (const RaceEntrant& entrant : entrants) {
        if (entrant.variant == 0) plain.push_back(entrant);
      }
      // RaceWinner looks only at as many times and medians as it gets entrants. With (0, 8), (0,
      // 15), (1, 8) in the race, `plain` holds the first two, so the third's figures are ignored.
      winner = RaceWinner(plain, times, medians);
      model.UseVariant(0);
      status = runner.settle(entrants[winner].threads, medians[winner], runs);
    }
    if (!status.ok()) return status;
  }
  model.UseVariant(best);
  // A copy, taken before the call below frees the other variants and renumbers this one to 0.
  const std::string serving = model.variant_name(best);
  model.KeepOnlyServingVariant();

  if (!skipped.empty()) {
    not_timed.push_back("no frozen variant is made, since " + skipped +
                        ", and freezing would turn that state into a "
                        "constant");
  }
  QV_LOG(kSubmoduleInference, kLogLevelInfo)
      << "model " << model.file_name() << " serves " << serving
      << (compared ? ThreadsText(entrants[winner].threads) : "")
      << (compared ? " (median forward over " + std::to_string(times.rounds) +
                         " rounds: " + Joined(timed) +
                         (best == 0 ? "; a variant serves only if " +
                                          std::to_string(static_cast<int>(
                                              kMinVariantGain * 100)) +
                                          "% faster than plain"
                                    : "") +
                         ")"
                   : "")
      << (not_timed.empty() ? "" : "; " + Joined(not_timed));
  if (!failures.empty()) {
    QV_LOG(kSubmoduleInference, kLogLevelWarning)
        << "model " << model.file_name() << " serves " << serving
        << "; optimized variants left out: " << Joined(failures);
  }
  return Status();
}

}  // namespace inference
}  // namespace quarvel
