// Copies a model's output tensors into the reply.
#ifndef QUARVEL_ENGINE_OUTPUT_WRITER_H_
#define QUARVEL_ENGINE_OUTPUT_WRITER_H_

#include <ATen/core/Tensor.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "qv_inference.h"

namespace quarvel {
namespace inference {

// The most bytes one reply may take: the caller's transport carries no
// message of 2 GiB or more.
inline constexpr uint64_t kMaxReplyBytes = 2147483647;

// The bytes counted for an output of `rank` dims besides its data, for the
// fields, lengths and dims the reply frames it with: generous for any
// length-prefixed encoding, in which an output's fields take a few dozen
// bytes and a dim at most ten.
uint64_t OutputFramingBytes(size_t rank);

// Adds one reply output per tensor, in order, each filled by one copy of
// the tensor's contiguous bytes. Before anything is written, every output
// is checked: defined, of an element type the reply carries, dense
// (strided), on the CPU, with storage that holds every element it views,
// and with an element count and byte count that do not overflow; and the
// data of all outputs plus their framing must come to at most
// `max_reply_bytes`. Any failure of these, and a shape the reply cannot
// carry (it refuses zero dims and more than 2147483647 elements; a scalar
// goes out with the shape []), answers FAILED with the reply cleared: the
// reply's shape is read back after it is set, because the reply refuses a
// shape by leaving it empty rather than by saying so.
Status WriteOutputs(const std::vector<at::Tensor>& outputs, ReplyBase& reply,
                    uint64_t max_reply_bytes = kMaxReplyBytes);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_OUTPUT_WRITER_H_
