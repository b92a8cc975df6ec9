// A signed model's inputs checked before it runs, and its outputs after.
#ifndef QUARVEL_ENGINE_SIGNATURE_CHECKS_H_
#define QUARVEL_ENGINE_SIGNATURE_CHECKS_H_

#include <c10/core/ScalarType.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/model_signature.h"
#include "qv_inference.h"

namespace quarvel {
namespace inference {

// "input 0 \"images\"": how messages name a signed model's input.
std::string SignedInputName(size_t index, const TensorSpec& spec);

// INVALID_INPUTS when `type` and `shape` do not fit `spec`, naming the
// input `name` (SignedInputName, perhaps with more) with the expected type
// and shape pattern and what arrived. `source` says where a decoded input
// came from ("image batch 0"); empty for a request tensor.
Status CheckInput(const std::string& name, const TensorSpec& spec,
                  DataType type, const std::vector<int64_t>& shape,
                  const std::string& source);

// FAILED, logged with the reason, when a model of file `file_name` gave
// another number of outputs than `specs` lists.
Status CheckOutputCount(const std::string& file_name,
                        const std::vector<TensorSpec>& specs, size_t count);

// FAILED, logged with the reason, when output `index` (of `type` and
// `shape`) does not fit `spec`.
Status CheckOutput(const std::string& file_name, size_t index,
                   const TensorSpec& spec, c10::ScalarType type,
                   const std::vector<int64_t>& shape);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_SIGNATURE_CHECKS_H_
