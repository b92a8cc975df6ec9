// Warm-up: a signed model run on zero inputs before it serves, so that the
// first client call costs what later ones do. TorchScript's profiling
// executor specialises the graph on the first calls with each input shape,
// and libtorch's thread team starts on the first parallel operation; both
// then happen here instead.
#ifndef QUARVEL_ENGINE_WARMUP_H_
#define QUARVEL_ENGINE_WARMUP_H_

#include <functional>
#include <vector>

#include "model/input_views.h"
#include "model/torch_model.h"
#include "qv_inference.h"

namespace quarvel {
namespace inference {

// The most runs a warm-up makes.
constexpr int kMaxWarmupRuns = 10;

// Runs the signed `model` on zeros of its signature's warm-up shapes (or,
// when it writes none, of its input patterns with every -1 taken as 1)
// until two runs in a row take about the same time (at least three runs,
// at most kMaxWarmupRuns), and logs how long it took. Call it on the thread
// that runs the model's calls, since what warms up is partly per thread.
//
// Then, if `tune_threads` is set, it hands it the same inputs, to time the
// thread counts on them (the session's thread tuning), so that the first
// client call with these shapes also runs at the count later ones do;
// tune_threads adds the runs it made to its second argument, for the log.
//
// Warm-up shapes the signature writes that fail (the model raises, its
// outputs break the signature, or the zeros would take more than 1 GiB)
// answer FAILED with the reason: the model must not be served. Default
// shapes answer FAILED too when the model fails on its own side (its
// outputs break the signature, it gives what cannot be sent); when the
// inputs are what it refuses, or the zeros would be too large, they only
// log a warning and answer SUCCESS: a 1-pixel image may be invalid for a
// model that works.
using ThreadTuning =
    std::function<Status(const std::vector<InputView>&, int* runs)>;
Status WarmUp(TorchModel& model, const ThreadTuning& tune_threads);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_WARMUP_H_
