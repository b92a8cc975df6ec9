// The keys of the dict a model's forward returns, which name its outputs:
// read from forward's code at load, and held to at every call.
#ifndef QUARVEL_ENGINE_DICT_OUTPUT_KEYS_H_
#define QUARVEL_ENGINE_DICT_OUTPUT_KEYS_H_

#include <torch/script.h>

#include <string>
#include <vector>

#include "qv_inference.h"

namespace quarvel {
namespace inference {

// The keys of the Dict[str, Tensor] that `module`'s forward returns, in the
// order the dict yields them (insertion order: c10::Dict keeps it), when
// forward's code fixes them: the dict is made from string literals
// ({"logits": a, "probs": b}), then perhaps given more literal keys
// (out["extra"] = c), in straight-line code of forward or of the methods it
// calls. Empty when forward returns anything else, or when the keys depend
// on the call: set in a branch or a loop, taken from a variable, or the
// dict handed to code that may change it.
std::vector<std::string> ReadDictOutputKeys(const torch::jit::Module& module);

// Checks that `result`, what forward returned, is a dict with exactly
// `keys` in that order; FAILED, naming `file_name` and both key lists,
// otherwise. `keys` is what ReadDictOutputKeys found for the model.
Status CheckDictOutputKeys(const std::string& file_name,
                           const c10::IValue& result,
                           const std::vector<std::string>& keys);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_DICT_OUTPUT_KEYS_H_
