/*
 * Turns tensors into reply outputs in three passes: each tensor is checked and its byte count
 * recorded, the total is held against the limit, and only then are the outputs written one by one.
 * The later passes reuse the recorded byte counts and rely on the first pass having succeeded, for
 * instance when they look up an element type without testing for null. The first two passes do not
 * touch the reply, while a failure in the third clears it, so a partial list of outputs is not
 * left behind.
 */
#include "model/output_writer.h"

#include <c10/core/Storage.h>
#include <c10/util/StringUtil.h>

#include <cstring>
#include <string>

#include "engine_status.h"
#include "model/element_types.h"
#include "model/shape_text.h"
#include "threads/compute_arena.h"

namespace quarvel {
namespace inference {
namespace {

std::string OutputName(size_t index) {
  return "output " + std::to_string(index);
}

std::vector<int64_t> ShapeOf(const at::Tensor& tensor) {
  return std::vector<int64_t>(tensor.sizes().begin(), tensor.sizes().end());
}

// The highest byte offset past the start of its storage that a strided,
// non-empty tensor reads, plus one; false when it overflows.
bool ViewedExtent(const at::Tensor& tensor, size_t element_size,
                  uint64_t* extent) {
  // Sizes [2, 3] with strides [4, 1] and offset 5 reach element 5 + 1*4 + 2*1 = 11, so the extent
  // is 12 elements, or 48 bytes at 4 bytes each.
  int64_t last = tensor.storage_offset();
  if (last < 0) return false;
  for (int64_t dim = 0; dim < tensor.dim(); ++dim) {
    const int64_t stride = tensor.stride(dim);
    int64_t reach = 0;
    // The last index of a dim is its size less one, which is why the tensor must not be empty: a
    // size of 0 would move the end backwards. With a negative stride, the last index would no
    // longer be the highest offset.
    if (stride < 0 ||
        __builtin_mul_overflow(tensor.size(dim) - 1, stride, &reach) ||
        __builtin_add_overflow(last, reach, &last)) {
      return false;
    }
  }
  // last is at least 0 here, so the cast to unsigned keeps its value.
  return !__builtin_add_overflow(static_cast<uint64_t>(last), uint64_t{1},
                                 extent) &&
         !__builtin_mul_overflow(*extent, uint64_t{element_size}, extent);
}

// Checks one output before any of its bytes are read, and gives the byte
// count of its elements. Checked before anything is written, so that a
// model whose last output cannot be sent does not cost the copies of the
// others.
Status CheckOutput(size_t index, const at::Tensor& tensor,
                   uint64_t* byte_count) {
  // Built only for a refusal: a call that passes builds no text.
  const auto name = [index] { return OutputName(index) + " of the model"; };
  if (!tensor.defined()) {
    return Failure(name() + " is an undefined tensor");
  }
  const ElementType* type = FindElementType(tensor.scalar_type());
  if (type == nullptr) {
    return Failure(
        name() + " has element type " + c10::toString(tensor.scalar_type()) +
        ", which a reply cannot carry; it carries " + ElementTypeNames());
  }
  // Sparse and other layouts have no strides to read elements by.
  if (tensor.layout() != c10::kStrided) {
    return Failure(name() + " has layout " + c10::str(tensor.layout()) +
                   ", expected a dense (strided) tensor");
  }
  // The bytes are later copied with memcpy, which needs memory the CPU can address.
  if (!tensor.device().is_cpu()) {
    return Failure(name() + " is on device " + tensor.device().str() +
                   ", expected cpu");
  }
  // Missing storage is accepted for a tensor without elements, since it has no bytes to read.
  if (!tensor.has_storage() || tensor.storage().data() == nullptr) {
    if (tensor.numel() != 0) {
      return Failure(name() + " has no storage behind its elements");
    }
  }
  // Starting at 1 makes a scalar, which has no dims, count as one element.
  uint64_t element_count = 1;
  for (const int64_t dim : tensor.sizes()) {
    if (dim < 0 ||
        __builtin_mul_overflow(element_count, static_cast<uint64_t>(dim),
                               &element_count)) {
      return Failure(name() + " has shape " + ShapeText(ShapeOf(tensor)) +
                     ", whose element count overflows a 64-bit count");
    }
  }
  if (__builtin_mul_overflow(element_count, uint64_t{type->size}, byte_count)) {
    return Failure(name() + " has shape " + ShapeText(ShapeOf(tensor)) +
                   " of " + type->name +
                   ", whose byte count overflows a 64-bit count");
  }
  // ViewedExtent requires a non-empty tensor. This check keeps a view with odd strides or offset
  // from reading past its storage when it is copied.
  if (element_count > 0) {
    uint64_t extent = 0;
    if (!ViewedExtent(tensor, type->size, &extent) ||
        extent > tensor.storage().nbytes()) {
      return Failure(name() + " views elements beyond the " +
                     std::to_string(tensor.storage().nbytes()) +
                     " bytes of its storage");
    }
  }
  return Status();
}

// One output's line in the message that refuses an oversized reply.
std::string SizeText(size_t index, const at::Tensor& tensor,
                     uint64_t byte_count) {
  return OutputName(index) + " is " + ShapeText(ShapeOf(tensor)) + " of " +
         FindElementType(tensor.scalar_type())->name + ", " +
         std::to_string(byte_count) + " bytes";
}

// Adds up data and framing for all outputs; a total equal to the limit still passes.
Status CheckReplyBytes(const std::vector<at::Tensor>& outputs,
                       const std::vector<uint64_t>& byte_counts,
                       uint64_t max_reply_bytes) {
  uint64_t total = 0;
  bool overflow = false;
  for (size_t i = 0; i < outputs.size(); ++i) {
    // Once overflow is set, the short-circuit stops further additions, and total is no longer used
    // as a number. Without overflow, a [2, 3] output of 4-byte elements adds 24 bytes of data and
    // 96 of framing, 120 in all.
    overflow = overflow ||
               __builtin_add_overflow(total, byte_counts[i], &total) ||
               __builtin_add_overflow(
                   total, OutputFramingBytes(outputs[i].dim()), &total);
  }
  if (!overflow && total <= max_reply_bytes) return Status();
  std::string message =
      "the model's " + std::to_string(outputs.size()) + " output(s) take " +
      (overflow ? "more than 2^64" : std::to_string(total)) +
      " bytes with their framing, more than the " +
      std::to_string(max_reply_bytes) + " bytes a reply can carry: ";
  // Every output is listed with its size, so the reader can see which ones fill the reply.
  for (size_t i = 0; i < outputs.size(); ++i) {
    message += (i > 0 ? "; " : "") + SizeText(i, outputs[i], byte_counts[i]);
  }
  return Failure(message);
}

// Call only for a tensor that CheckOutput accepted, with the byte count it gave. A failure after
// add() leaves a half-filled output in the reply, which WriteOutputs then clears.
Status WriteOutput(size_t index, const at::Tensor& tensor, uint64_t byte_count,
                   ReplyBase& reply) {
  const ElementType& type = *FindElementType(tensor.scalar_type());
  const std::vector<int64_t> shape = ShapeOf(tensor);
  InferTensorBase* output = reply.add();
  if (output == nullptr) {
    return Failure("the reply has no room for " + OutputName(index));
  }
  output->set_data_type(type.data_type);
  // Reading the type back is how a refusal by the setter is noticed.
  if (output->data_type() != type.data_type) {
    return Failure("the reply refused the element type " +
                   std::string(type.name) + " of " + OutputName(index));
  }
  output->set_shape(shape);
  const std::vector<int64_t> stored_shape = output->shape();
  if (stored_shape != shape) {
    return Failure(
        OutputName(index) + " of the model has shape " + ShapeText(shape) +
        ", which the reply cannot carry (it stored " + ShapeText(stored_shape) +
        "); a reply carries dims of at least 1 and at most "
        "2147483647 elements");
  }
  // Made contiguous only once every check has passed: a broadcast view
  // (expand) can be far larger than the memory behind it.
  const at::Tensor contiguous = tensor.contiguous();
  // The size is read back as well, because the memcpy below writes exactly byte_count bytes into
  // this buffer.
  if (!output->resize_data(byte_count) || output->data_size() != byte_count) {
    return Failure("the reply cannot hold the " + std::to_string(byte_count) +
                   " bytes of " + OutputName(index));
  }
  if (byte_count > 0) {
    void* destination = output->mutable_data();
    if (destination == nullptr) {
      return Failure("the reply gave no buffer for the bytes of " +
                     OutputName(index));
    }
    // data_ptr already includes the storage offset, and the contiguous tensor has its elements in
    // row-major order without gaps, so one copy is enough.
    std::memcpy(destination, contiguous.data_ptr(), byte_count);
  }
  return Status();
}

}  // namespace

// Grows with rank: 64 bytes for a scalar, 64 + 16*2 = 96 for two dims.
uint64_t OutputFramingBytes(size_t rank) { return 64 + 16 * uint64_t{rank}; }

Status WriteOutputs(const std::vector<at::Tensor>& outputs, ReplyBase& reply,
                    uint64_t max_reply_bytes) {
  // The reply's buffers are the daemon's to free.
  SharedArenaScope reply_memory;
  // Slot i belongs to outputs[i] in all three passes.
  std::vector<uint64_t> byte_counts(outputs.size());
  for (size_t i = 0; i < outputs.size(); ++i) {
    Status status = CheckOutput(i, outputs[i], &byte_counts[i]);
    if (!status.ok()) return status;
  }
  Status status = CheckReplyBytes(outputs, byte_counts, max_reply_bytes);
  if (!status.ok()) return status;
  for (size_t i = 0; i < outputs.size(); ++i) {
    status = WriteOutput(i, outputs[i], byte_counts[i], reply);
    if (!status.ok()) {
      // Drops the outputs already written along with the one that failed.
      reply.clear();
      return status;
    }
  }
  return Status();
}

}  // namespace inference
}  // namespace quarvel
