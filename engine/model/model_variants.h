// The forms in which the engine can run one TorchScript model.
#ifndef QUARVEL_ENGINE_MODEL_VARIANTS_H_
#define QUARVEL_ENGINE_MODEL_VARIANTS_H_

#include <torch/script.h>

#include <string>
#include <vector>

namespace quarvel {
namespace inference {

// A model as it may serve. Its forward computes what the plain model's
// does, up to rounding (output_match.h).
struct ModelVariant {
  // "plain", "frozen", "frozen + optimized", "frozen + optimized,
  // channels-last": for the log.
  std::string name;
  torch::jit::Module script;
  // script's forward, found once: finding it by name would cost every call
  // a string and a search of the methods.
  torch::jit::Method forward;
  // 4-D float inputs are handed over in channels-last memory order, which
  // suits oneDNN's convolutions.
  bool channels_last = false;
};

ModelVariant PlainVariant(torch::jit::Module script);

// The variants other than plain of the eval-mode `plain`: frozen (its
// attributes folded into the graph as constants), frozen and optimized for
// inference (oneDNN convolutions, folded batch norm and linear layers), and,
// when `four_d_float_input`, the last of these that could be made with
// channels-last inputs. Each one that libtorch cannot make is left out, with
// the reason added to `failures`.
std::vector<ModelVariant> BuildOptimizedVariants(
    const torch::jit::Module& plain, bool four_d_float_input,
    std::vector<std::string>* failures);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_MODEL_VARIANTS_H_
