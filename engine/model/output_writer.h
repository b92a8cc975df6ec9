// Copies a model's output tensors into the reply.
#ifndef QUARVEL_ENGINE_OUTPUT_WRITER_H_
#define QUARVEL_ENGINE_OUTPUT_WRITER_H_

#include <ATen/core/Tensor.h>

#include <vector>

#include "qv_inference.h"

namespace quarvel {
namespace inference {

// Adds one reply output per tensor, in order, each filled by one copy of
// the tensor's contiguous bytes. FAILED, with the reply cleared, for an
// element type or a shape the reply cannot carry (it refuses zero dims and
// more than 2147483647 elements; a scalar goes out with the shape []): the
// reply's shape is read back after it is set, because the reply refuses a
// shape by leaving it empty rather than by saying so.
Status WriteOutputs(const std::vector<at::Tensor>& outputs, ReplyBase& reply);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_OUTPUT_WRITER_H_
