#include "model/output_writer.h"

#include <cstring>
#include <string>

#include "model/element_types.h"
#include "engine_status.h"
#include "model/shape_text.h"

namespace quarvel {
namespace inference {
namespace {

std::string OutputName(size_t index) {
  return "output " + std::to_string(index);
}

// Checked before anything is written, so that a model whose last output
// cannot be sent does not cost the copies of the others.
Status CheckOutputType(size_t index, const at::Tensor& tensor) {
  if (!tensor.defined()) {
    return Failure(OutputName(index) + " of the model is an undefined tensor");
  }
  if (FindElementType(tensor.scalar_type()) == nullptr) {
    return Failure(OutputName(index) + " of the model has element type " +
                   c10::toString(tensor.scalar_type()) +
                   ", which a reply cannot carry; it carries " +
                   ElementTypeNames());
  }
  return Status();
}

Status WriteOutput(size_t index, const at::Tensor& tensor, ReplyBase& reply) {
  const std::string name = OutputName(index);
  const ElementType& type = *FindElementType(tensor.scalar_type());
  const std::vector<int64_t> shape(tensor.sizes().begin(),
                                   tensor.sizes().end());
  InferTensorBase* output = reply.add();
  if (output == nullptr) {
    return Failure("the reply has no room for " + name);
  }
  output->set_data_type(type.data_type);
  if (output->data_type() != type.data_type) {
    return Failure("the reply refused the element type " +
                   std::string(type.name) + " of " + name);
  }
  output->set_shape(shape);
  const std::vector<int64_t> stored_shape = output->shape();
  if (stored_shape != shape) {
    return Failure(name + " of the model has shape " + ShapeText(shape) +
                   ", which the reply cannot carry (it stored " +
                   ShapeText(stored_shape) +
                   "); a reply carries dims of at least 1 and at most "
                   "2147483647 elements");
  }
  // Made contiguous only once the reply took the shape: a broadcast view
  // (expand) can be far larger than the memory behind it.
  const at::Tensor contiguous = tensor.contiguous();
  const size_t byte_count = contiguous.nbytes();
  if (!output->resize_data(byte_count) || output->data_size() != byte_count) {
    return Failure("the reply cannot hold the " + std::to_string(byte_count) +
                   " bytes of " + name);
  }
  if (byte_count > 0) {
    void* destination = output->mutable_data();
    if (destination == nullptr) {
      return Failure("the reply gave no buffer for the bytes of " + name);
    }
    std::memcpy(destination, contiguous.data_ptr(), byte_count);
  }
  return Status();
}

}  // namespace

Status WriteOutputs(const std::vector<at::Tensor>& outputs, ReplyBase& reply) {
  for (size_t i = 0; i < outputs.size(); ++i) {
    Status status = CheckOutputType(i, outputs[i]);
    if (!status.ok()) return status;
  }
  for (size_t i = 0; i < outputs.size(); ++i) {
    Status status = WriteOutput(i, outputs[i], reply);
    if (!status.ok()) {
      reply.clear();
      return status;
    }
  }
  return Status();
}

}  // namespace inference
}  // namespace quarvel
