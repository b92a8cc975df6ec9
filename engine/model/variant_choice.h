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

// Runs of a new variant before its thread search: the graph executor
// profiles the first calls and optimises on the second.
inline constexpr int kVariantWarmupRuns = 2;
// A count whose searched median was within this factor of the settled
// count's races beside it (ThreadTuner::CloseCounts).
inline constexpr double kCloseCountFactor = 1.25;

// What the choice asks of the session that runs the model, on the warm-up
// inputs, for the variant serving at the time.
struct VariantRunner {
  // Runs the thread search until it settles; adds its runs to `runs`.
  std::function<Status(int* runs)> tune;
  // The counts to race once the search has settled: the settled one first
  // (0 alone when the session has a fixed count).
  std::function<std::vector<int>()> counts;
  // One call at `threads`, one of counts(); `ms` receives its time.
  std::function<Status(int threads, double* ms)> run;
  // Makes `threads` the serving count, with `ms` the median the race
  // measured there for the session's watch, and runs it until a call costs
  // what later ones will; adds its runs to `runs`.
  std::function<Status(int threads, double ms, int* runs)> settle;
};

// Called once warm-up has run the plain `model` on `inputs`, on the thread
// that runs its calls. Unless QUARVEL_OPTIMIZE is off, adds its optimized
// variants (TorchModel::AddOptimizedVariants) and checks each one's outputs
// against plain's. Each variant that matches gets its own thread search;
// then each variant at its settled count, and at its next fastest count
// when that came within kCloseCountFactor, races the others
// (variant_race.h), each timed call after an untimed one that pays for the
// change of variant and count. The winner serves, the other variants
// freed. Logs which serves and why each other does not; a variant that
// libtorch cannot make, or that fails or differs where plain runs, also
// adds to one warning. Adds every run it made to `runs`. An error only
// when running plain fails.
Status ChooseVariant(TorchModel& model, const std::vector<InputView>& inputs,
                     const VariantRunner& runner, int* runs);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_VARIANT_CHOICE_H_
