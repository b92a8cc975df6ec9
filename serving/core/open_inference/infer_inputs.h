// The inputs of one ModelInfer call as the engine takes them: the tensors
// in the order of the model's inputs, and BYTES inputs, encoded images, as
// image batches feeding their input.
//
// Ownership: an InferInputs borrows the request, which gRPC owns, and must
// not outlive it. Tensor views point into the request's raw contents or
// typed fields without copying; only typed contents of 1- and 2-byte types,
// which travel widened to 32 bits, are narrowed into buffers of its own.
// Built and used on the thread that runs the call.
#ifndef QUARVEL_SERVING_CORE_OPEN_INFERENCE_INFER_INPUTS_H_
#define QUARVEL_SERVING_CORE_OPEN_INFERENCE_INFER_INPUTS_H_

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "inference.pb.h"
#include "qv_inference.h"

namespace quarvel {
namespace serving {

// A read-only input tensor over bytes it does not own.
class InputTensorView final : public inference::InferTensorBase {
 public:
  InputTensorView(inference::DataType type, std::vector<int64_t> shape,
                  const void* data, size_t size)
      : type_(type), shape_(std::move(shape)), data_(data), size_(size) {}

  inference::DataType data_type() const override { return type_; }
  std::vector<int64_t> shape() const override { return shape_; }
  const void* data() const override { return data_; }
  size_t data_size() const override { return size_; }
  // The engine never writes an input: these change nothing.
  void set_data_type(inference::DataType /*type*/) override {}
  void set_shape(const std::vector<int64_t>& /*dims*/) override {}
  bool resize_data(size_t /*size*/) override { return false; }
  void* mutable_data() override { return nullptr; }

 private:
  inference::DataType type_;
  std::vector<int64_t> shape_;
  const void* data_;
  size_t size_;
};

// The encoded images of one BYTES input.
class ImageBatchView final : public inference::InferImagesBase {
 public:
  ImageBatchView(uint32_t input_index,
                 std::vector<std::pair<const char*, uint32_t>> images)
      : input_index_(input_index), images_(std::move(images)) {}

  size_t batch_size() const override { return images_.size(); }
  bool get(size_t index, const void*& data, uint32_t& size) const override;
  uint32_t input_index() const override { return input_index_; }

 private:
  uint32_t input_index_;
  std::vector<std::pair<const char*, uint32_t>> images_;
};

// The request's tensors, in the order of the model's inputs.
class InputTensors final : public inference::RequestBase {
 public:
  size_t size() const override { return views.size(); }
  const inference::InferTensorBase* operator[](size_t index) const override {
    return index < views.size() ? &views[index] : nullptr;
  }

  std::vector<InputTensorView> views;
};

// The request's BYTES inputs, each one batch of encoded images.
class ImageBatches final : public inference::ImagesRequestBase {
 public:
  size_t size() const override { return views.size(); }
  const inference::InferImagesBase* operator[](size_t index) const override {
    return index < views.size() ? &views[index] : nullptr;
  }

  std::vector<ImageBatchView> views;
};

class InferInputs {
 public:
  // Checks `request` against the model's `description` and builds the
  // views: every input named once and known, none missing, raw or typed
  // contents but not both, a datatype the input takes, and contents whose
  // size is what the shape and datatype call for, checked before any byte
  // is read. A refusal is INVALID_ARGUMENT with a message that names the
  // input, what was sent and what was expected. Called once.
  grpc::Status Build(const ::inference::ModelInferRequest& request,
                     const inference::ModelDescription& description);

  const inference::RequestBase& tensors() const { return tensors_; }
  // Null when no input is BYTES.
  const inference::ImagesRequestBase* images() const {
    return batches_.views.empty() ? nullptr : &batches_;
  }

 private:
  // Checks one input and adds its view; `index` is its place among the
  // model's inputs, `raw` its raw contents or null.
  grpc::Status AddInput(
      const ::inference::ModelInferRequest::InferInputTensor& input,
      const inference::TensorDescription& declared, uint32_t index,
      const std::string* raw);
  grpc::Status AddImages(
      const ::inference::ModelInferRequest::InferInputTensor& input,
      const inference::TensorDescription& declared, uint32_t index,
      uint64_t element_count, const std::string* raw);

  InputTensors tensors_;
  ImageBatches batches_;
  std::deque<std::string> narrowed_;  // owns narrowed typed contents
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_OPEN_INFERENCE_INFER_INPUTS_H_
