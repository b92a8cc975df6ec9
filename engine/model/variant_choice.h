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
// Runs of a new variant before its thread search: the graph executor
// profiles the first calls and optimises on the second.
inline constexpr int kVariantWarmupRuns = 2;
// Rounds that time each variant once, in turn, so that a change of load on
// the machine during the choice slows every variant alike.
inline constexpr int kVariantTimingRounds = 3;

// What the choice asks of the session that runs the model, on the warm-up
// inputs, for the variant serving at the time.
struct VariantRunner {
  // Runs the thread search until it settles; adds its runs to `runs`.
  std::function<Status(int* runs)> tune;
  // One call at the count the search settled on; `ms` receives its time.
  std::function<Status(double* ms)> run;
};

// Called once warm-up has run the plain `model` on `inputs`, on the thread
// that runs its calls. Unless QUARVEL_OPTIMIZE is off, adds its optimized
// variants (TorchModel::AddOptimizedVariants) and checks each one's outputs
// against plain's. Each variant that matches gets its own thread search;
// then kVariantTimingRounds rounds time one call of each in turn (after an
// untimed one, which pays for the change of thread count), and the variant
// with the lowest median serves, the others freed: plain unless another is
// kMinVariantGain faster. Logs which serves and why each other does not; a
// variant that libtorch cannot make, or that fails or differs where plain
// runs, also adds to one warning. Adds every run it made to `runs`. An
// error only when running plain fails.
Status ChooseVariant(TorchModel& model, const std::vector<InputView>& inputs,
                     const VariantRunner& runner, int* runs);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_VARIANT_CHOICE_H_
