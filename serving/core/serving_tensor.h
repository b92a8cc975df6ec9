// Views that present protocol messages to the engine through its data
// interfaces. No adapter copies a tensor or image byte: reads go to the
// message's fields and writes change the message in place.
//
// Ownership: every adapter borrows its message, which the RPC layer owns, and
// must not outlive it. Adapters are built for one engine call on the thread
// that runs the prediction and hold no shared state; the engine must not keep
// them, or pointers from them, past that call.
#ifndef QUARVEL_SERVING_CORE_SERVING_TENSOR_H_
#define QUARVEL_SERVING_CORE_SERVING_TENSOR_H_

#include <cstdint>
#include <deque>
#include <vector>

#include "qv_inference.h"
#include "qv_service.pb.h"

namespace quarvel {
namespace serving {

// Translation between the protocol's and the engine's element types; the two
// directions are one bijection. A miss (a value outside the enumeration) is
// logged at warning level and answered with the unknown type.
inference::DataType ToEngineDataType(int protocol_type);
qv_serving::DataType ToProtocolDataType(inference::DataType engine_type);

// Whether a reply may carry an output of shape `dims`: every dim at least 1
// and at most 2147483647 elements. On false *bad_dim is the first dim that
// breaks it.
bool IsReplyShape(const std::vector<int64_t>& dims, int64_t* bad_dim);

// A protocol Tensor as an engine tensor. Copies are further views of the same
// message. Over request tensors the engine only reads; over reply tensors it
// types, shapes and fills the output.
class ServingTensor : public inference::InferTensorBase {
 public:
  explicit ServingTensor(qv_serving::Tensor& tensor) : tensor_(tensor) {}
  ~ServingTensor() override {}

  inference::DataType data_type() const override;
  void set_data_type(inference::DataType type) override;
  std::vector<int64_t> shape() const override;
  // Accepts the shape only when every dim is at least 1 and the element
  // count stays at most 2147483647; otherwise logs the offending dim and
  // leaves a present, empty shape.
  void set_shape(const std::vector<int64_t>& dims) override;
  const void* data() const override;
  size_t data_size() const override;
  bool resize_data(size_t size) override;
  void* mutable_data() override;

 private:
  qv_serving::Tensor& tensor_;
};

// A protocol Images batch as an engine image batch.
// final: the vector of ServingImagesRequest destroys these by their own type,
// and the interface's destructor is deliberately not virtual.
class ServingImages final : public inference::InferImagesBase {
 public:
  explicit ServingImages(const qv_serving::Images& images) : images_(images) {}

  size_t batch_size() const override;
  bool get(size_t index, const void*& data, uint32_t& size) const override;
  uint32_t input_index() const override;

 private:
  const qv_serving::Images& images_;
};

// The request's data tensors, in order. The list is fixed at construction.
class ServingRequest : public inference::RequestBase {
 public:
  explicit ServingRequest(const qv_serving::PredictRequest& request);

  size_t size() const override;
  const inference::InferTensorBase* operator[](size_t index) const override;

 private:
  const qv_serving::PredictRequest& request_;
  std::vector<ServingTensor> tensors_;
};

// The request's image batches, in order. The list is fixed at construction.
class ServingImagesRequest : public inference::ImagesRequestBase {
 public:
  explicit ServingImagesRequest(const qv_serving::PredictRequest& request);

  size_t size() const override;
  const inference::InferImagesBase* operator[](size_t index) const override;

 private:
  const qv_serving::PredictRequest& request_;
  std::vector<ServingImages> images_;
};

// The reply's outputs. Invariant: entry i of tensors_ wraps entry i of the
// reply's result, and both have the same length. tensors_ is a deque so that
// add() never moves earlier adapters: a pointer from add() or operator[]
// stays valid until clear() or the adapter's destruction.
class ServingReply : public inference::ReplyBase {
 public:
  // reply's result must be empty.
  explicit ServingReply(qv_serving::PredictReply& reply);

  size_t size() const override;
  inference::InferTensorBase* operator[](size_t index) override;
  const inference::InferTensorBase* operator[](size_t index) const override;
  inference::InferTensorBase* add() override;
  void clear() override;

 private:
  qv_serving::PredictReply& reply_;
  std::deque<ServingTensor> tensors_;
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_SERVING_TENSOR_H_
