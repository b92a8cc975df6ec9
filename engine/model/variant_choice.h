// Chooses, by timing, the variant in which a model serves.
#ifndef QUARVEL_ENGINE_VARIANT_CHOICE_H_
#define QUARVEL_ENGINE_VARIANT_CHOICE_H_

#include <functional>
#include <vector>

#include "model/input_views.h"
#include "model/torch_model.h"
#include "qv_inference.h"

namespace quarvel {
namespace inference {

// A variant must be faster than plain by this share to serve instead:
// within it, timings on a shared machine differ by noise, and plain is what
// the model's author ran.
inline constexpr double kMinVariantGain = 0.05;
// Runs of a new variant before it is timed: the graph executor profiles the
// first calls and optimises on the second.
inline constexpr int kVariantWarmupRuns = 2;

// Times the serving variant of a model on the warm-up inputs: its median
// forward time in ms (`median_ms`) at the thread count that the thread
// search settles on for it; adds the runs it made to `runs`.
using VariantTimer = std::function<Status(double* median_ms, int* runs)>;

// Called once warm-up has run the plain `model` on `inputs`, on the thread
// that runs its calls. Unless QUARVEL_OPTIMIZE is off, adds its optimized
// variants (TorchModel::AddOptimizedVariants), checks each one's outputs
// against plain's, times plain and those that match with `time_serving`,
// and leaves the fastest serving, the others freed; plain unless another
// is kMinVariantGain faster. Logs which serves and why each other does
// not; a variant that libtorch cannot make, or that fails or differs where
// plain runs, also adds to one warning. Adds every run it made to `runs`.
// An error only when timing plain fails.
Status ChooseVariant(TorchModel& model, const std::vector<InputView>& inputs,
                     const VariantTimer& time_serving, int* runs);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_VARIANT_CHOICE_H_
