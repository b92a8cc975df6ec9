// What a TorchScript model's forward declares: its arguments and what it
// returns, and whether the engine can serve it.
#ifndef QUARVEL_ENGINE_FORWARD_SCHEMA_H_
#define QUARVEL_ENGINE_FORWARD_SCHEMA_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace c10 {
struct FunctionSchema;
}  // namespace c10

namespace quarvel {
namespace inference {

struct ForwardSchema {
  // The names of forward's arguments after self, in order.
  std::vector<std::string> input_names;
  // The number of tensors a call gives, when the return type fixes it (no
  // list or dict in it) or the dict's keys are known.
  std::optional<size_t> output_count;
  // The keys of the Dict[str, Tensor] forward returns, which name its
  // outputs, in their order (dict_output_keys.h); empty when forward
  // returns anything else, or a dict whose keys its code does not fix.
  std::vector<std::string> output_names;
  // "forward(x: Tensor, y: Tensor) -> Tuple[Tensor, Tensor]".
  std::string text;
};

// Reads forward's `schema`. False, with `problem` saying why, when the
// engine could not call it or could never send what it returns: an
// argument that is not a tensor, or is keyword-only; a return type with a
// leaf that is not a tensor (str, int, float, None, ...). Tuples, lists
// and dicts of tensors, nested in any way, are served flattened.
bool ReadForwardSchema(const c10::FunctionSchema& schema,
                       ForwardSchema* forward, std::string* problem);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_FORWARD_SCHEMA_H_
