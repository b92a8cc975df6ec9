#include "model/variant_choice.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "env_settings.h"
#include "qv_log.h"

namespace quarvel {
namespace inference {
namespace {

std::string Milliseconds(double ms) {
  std::ostringstream text;
  text.precision(3);
  text << ms << " ms";
  return text.str();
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
    return runner.tune(runs);
  }
  std::string skipped;
  std::vector<std::string> failures;
  model.AddOptimizedVariants(inputs, &skipped, &failures);
  Status status = runner.tune(runs);
  if (!status.ok()) return status;

  // The variants still in the running, plain first; why the others are not.
  std::vector<size_t> candidates{0};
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
    for (int run = 0; run < kVariantWarmupRuns && status.ok(); ++run) {
      status = model.Rehearse(inputs);
      ++*runs;
    }
    if (status.ok()) status = runner.tune(runs);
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

  std::vector<std::vector<double>> times(model.variant_count());
  for (int round = 0; round < kVariantTimingRounds && candidates.size() > 1;
       ++round) {
    for (size_t c = 0; c < candidates.size();) {
      const size_t i = candidates[c];
      model.UseVariant(i);
      double ms = 0;
      status = runner.run(&ms);
      if (status.ok()) status = runner.run(&ms);
      *runs += 2;
      model.UseVariant(0);
      if (status.ok()) {
        times[i].push_back(ms);
        ++c;
        continue;
      }
      if (i == 0) return status;
      failures.push_back(model.variant_name(i) + ": " + status.message());
      candidates.erase(candidates.begin() + c);
    }
  }

  std::vector<std::string> timed;
  size_t best = 0;
  std::vector<double> medians(model.variant_count(), 0);
  for (const size_t i : candidates) {
    if (times[i].empty()) continue;
    std::vector<double>& samples = times[i];
    std::nth_element(samples.begin(), samples.begin() + samples.size() / 2,
                     samples.end());
    medians[i] = samples[samples.size() / 2];
    timed.push_back(model.variant_name(i) + " " + Milliseconds(medians[i]) +
                    moved[i]);
    if (medians[i] < medians[best]) best = i;
  }
  const bool compared = timed.size() > 1;
  if (best != 0 && medians[best] > medians[0] * (1 - kMinVariantGain)) {
    best = 0;
  }
  model.UseVariant(best);
  const std::string serving = model.variant_name(best);
  model.KeepOnlyServingVariant();

  if (!skipped.empty()) {
    not_timed.push_back("no frozen variant is made, since " + skipped +
                        ", and freezing would turn that state into a "
                        "constant");
  }
  QV_LOG(kSubmoduleInference, kLogLevelInfo)
      << "model " << model.file_name() << " serves " << serving
      << (compared ? " (median forward at each one's searched thread count: " +
                         Joined(timed) +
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
