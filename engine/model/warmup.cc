#include "model/warmup.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "engine_status.h"
#include "model/shape_text.h"
#include "qv_log.h"

namespace quarvel {
namespace inference {
namespace {

using Clock = std::chrono::steady_clock;

// Zeros beyond this are more than a warm-up is worth.
constexpr uint64_t kMaxWarmupBytes = uint64_t{1} << 30;
// The profiling executor profiles the first call and builds the graph it
// keeps on the second, so the third is the first to run that graph; two
// slow first runs can look alike and must not end the warm-up.
constexpr size_t kMinWarmupRuns = 3;
// Two runs whose times differ by at most this share of the longer are
// "about the same": the executor has settled, what is left is noise.
constexpr double kSettledShare = 0.2;

// The shapes to warm up with and whether the signature wrote them.
struct WarmupPlan {
  std::vector<std::vector<int64_t>> shapes;
  bool written = false;
};

WarmupPlan PlanFor(const ModelSignature& signature) {
  WarmupPlan plan;
  plan.written = !signature.warmup_shapes.empty();
  if (plan.written) {
    plan.shapes = signature.warmup_shapes;
    return plan;
  }
  for (const TensorSpec& input : signature.inputs) {
    std::vector<int64_t> shape = input.shape;
    std::replace(shape.begin(), shape.end(), kAnySize, int64_t{1});
    plan.shapes.push_back(std::move(shape));
  }
  return plan;
}

std::string ShapesText(const std::vector<std::vector<int64_t>>& shapes) {
  std::string text;
  for (const std::vector<int64_t>& shape : shapes) {
    text += (text.empty() ? "" : ", ") + ShapeText(shape);
  }
  return text;
}

// The bytes of zeros each input needs; false when they exceed
// kMaxWarmupBytes together.
bool ByteCounts(const ModelSignature& signature, const WarmupPlan& plan,
                std::vector<uint64_t>* counts) {
  uint64_t total = 0;
  for (size_t i = 0; i < plan.shapes.size(); ++i) {
    uint64_t bytes = signature.inputs[i].type->size;
    for (int64_t dim : plan.shapes[i]) {
      if (__builtin_mul_overflow(bytes, static_cast<uint64_t>(dim), &bytes) ||
          bytes > kMaxWarmupBytes) {
        return false;
      }
    }
    total += bytes;
    if (total > kMaxWarmupBytes) return false;
    counts->push_back(bytes);
  }
  return true;
}

double Milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

bool Settled(double earlier_ms, double later_ms) {
  return std::abs(later_ms - earlier_ms) <=
         kSettledShare * std::max(earlier_ms, later_ms);
}

// FAILED for written shapes, and for default ones that the model itself
// failed on (`from_inputs` unset: its outputs broke the signature, say);
// for default shapes that were merely unfit inputs a warning, and SUCCESS.
Status Unusable(const TorchModel& model, const WarmupPlan& plan,
                const std::string& reason, bool from_inputs) {
  const std::string shapes = ShapesText(plan.shapes);
  if (plan.written) {
    return Failure("cannot load model " + model.file_name() +
                   ": warm-up on its signature's shapes " + shapes +
                   " failed: " + reason);
  }
  if (!from_inputs) {
    return Failure("cannot load model " + model.file_name() +
                   ": warm-up on its default shapes " + shapes +
                   " (each -1 taken as 1) failed: " + reason);
  }
  QV_LOG(kSubmoduleInference, kLogLevelWarning)
      << "model " << model.file_name()
      << " is not warmed up: warm-up on its default shapes " << shapes
      << " (each -1 taken as 1) failed: " << reason
      << ". It serves all the same; its first calls may be slow. Write "
         "warmup_shapes into its signature to warm it up";
  return Status();
}

}  // namespace

Status WarmUp(TorchModel& model, const ThreadTuning& tune_threads) {
  const ModelSignature& signature = *model.signature();
  const WarmupPlan plan = PlanFor(signature);
  std::vector<uint64_t> byte_counts;
  if (!ByteCounts(signature, plan, &byte_counts)) {
    return Unusable(model, plan,
                    "its zeros would take more than " +
                        std::to_string(kMaxWarmupBytes >> 20) + " MiB",
                    /*from_inputs=*/true);
  }
  std::vector<std::vector<uint8_t>> zeros(byte_counts.size());
  std::vector<InputView> inputs(byte_counts.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    zeros[i].assign(byte_counts[i], 0);
    inputs[i].type = signature.inputs[i].type;
    inputs[i].shape = plan.shapes[i];
    inputs[i].data = zeros[i].data();
    inputs[i].byte_count = byte_counts[i];
  }

  std::vector<double> run_ms;
  const Clock::time_point start = Clock::now();
  bool settled = false;
  while (!settled && run_ms.size() < static_cast<size_t>(kMaxWarmupRuns)) {
    const Clock::time_point run_start = Clock::now();
    const Status status = model.Rehearse(inputs);
    if (!status.ok()) {
      return Unusable(
          model, plan,
          "run " + std::to_string(run_ms.size() + 1) + ": " + status.message(),
          status.code() == INVALID_INPUTS);
    }
    run_ms.push_back(Milliseconds(Clock::now() - run_start));
    settled = run_ms.size() >= kMinWarmupRuns &&
              Settled(run_ms[run_ms.size() - 2], run_ms.back());
  }
  int tuning_runs = 0;
  if (tune_threads) {
    const Status status = tune_threads(inputs, &tuning_runs);
    if (!status.ok()) {
      return Unusable(model, plan,
                      "timing the thread counts: " + status.message(),
                      status.code() == INVALID_INPUTS);
    }
  }
  std::ostringstream times;
  times.precision(3);
  for (size_t i = 0; i < run_ms.size(); ++i) {
    times << (i > 0 ? ", " : "") << run_ms[i];
  }
  std::ostringstream total;
  total.precision(4);
  total << Milliseconds(Clock::now() - start);
  QV_LOG(kSubmoduleInference, kLogLevelInfo)
      << "warmed up model " << model.file_name() << " on "
      << (plan.written ? "its signature's shapes " : "its default shapes ")
      << ShapesText(plan.shapes) << " in " << total.str()
      << " ms: " << run_ms.size() << " runs of " << times.str() << " ms"
      << (settled ? "" : ", still not alike after the last")
      << (tuning_runs > 0 ? ", then " + std::to_string(tuning_runs) +
                                " timing the thread counts"
                          : "");
  return Status();
}

}  // namespace inference
}  // namespace quarvel
