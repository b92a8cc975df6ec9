#include "model/variant_choice.h"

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
                     const VariantTimer& time_serving, int* runs) {
  double plain_ms = 0;
  if (!ReadSwitchSetting(kOptimizeVariable, true)) {
    QV_LOG(kSubmoduleInference, kLogLevelInfo)
        << "model " << model.file_name() << " serves plain: "
        << kOptimizeVariable << " is off";
    return time_serving(&plain_ms, runs);
  }
  std::string skipped;
  std::vector<std::string> failures;
  model.AddOptimizedVariants(inputs, &skipped, &failures);
  Status status = time_serving(&plain_ms, runs);
  if (!status.ok()) return status;

  // What each variant timed, for the log; the reasons of those not timed.
  std::vector<std::string> timed{"plain " + Milliseconds(plain_ms)};
  std::vector<std::string> not_timed;
  size_t best = 0;
  double best_ms = plain_ms;
  for (size_t i = 1; i < model.variant_count(); ++i) {
    const std::string& name = model.variant_name(i);
    double moved = 0;
    status = model.CheckVariant(i, inputs, &moved);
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
    double ms = 0;
    if (status.ok()) status = time_serving(&ms, runs);
    model.UseVariant(0);
    if (!status.ok()) {
      failures.push_back(name + ": " + status.message());
      continue;
    }
    std::ostringstream moved_text;
    moved_text.precision(2);
    moved_text << moved;
    timed.push_back(name + " " + Milliseconds(ms) + " (outputs moved by " +
                    moved_text.str() + " of their largest magnitude)");
    if (ms < best_ms) {
      best = i;
      best_ms = ms;
    }
  }
  if (best != 0 && best_ms > plain_ms * (1 - kMinVariantGain)) best = 0;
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
      << " (median forward at the searched thread count: " << Joined(timed)
      << (best == 0 && timed.size() > 1
              ? "; a variant serves only if " +
                    std::to_string(static_cast<int>(kMinVariantGain * 100)) +
                    "% faster than plain"
              : "")
      << ")" << (not_timed.empty() ? "" : "; " + Joined(not_timed));
  if (!failures.empty()) {
    QV_LOG(kSubmoduleInference, kLogLevelWarning)
        << "model " << model.file_name() << " serves " << serving
        << "; optimized variants left out: " << Joined(failures);
  }
  return Status();
}

}  // namespace inference
}  // namespace quarvel
