// Model inputs as the engine hands them to torch, checked against their
// declared type and shape.
#ifndef QUARVEL_ENGINE_INPUT_VIEWS_H_
#define QUARVEL_ENGINE_INPUT_VIEWS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/element_types.h"
#include "qv_inference.h"

namespace quarvel {
namespace inference {

// One model input: a borrowed view of bytes owned by the request, or by the
// decoded image buffer of the call. Valid for one ExecuteModel call.
// Invariant: byte_count == element count of shape * type->size.
struct InputView {
  const ElementType* type = nullptr;
  std::vector<int64_t> shape;
  const void* data = nullptr;
  size_t byte_count = 0;
};

// Checks a request tensor and views it as an input; `name` says which input
// it is ("input 1") in the INVALID_INPUTS message of a refusal. Refused: an
// element type without a torch equivalent, a negative dim, a shape whose
// byte count overflows, a byte count other than that of the shape, and bool
// bytes other than 0 and 1.
Status ViewTensorInput(const std::string& name, const InferTensorBase& tensor,
                       InputView* view);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_INPUT_VIEWS_H_
