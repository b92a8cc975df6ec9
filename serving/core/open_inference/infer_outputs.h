// The outputs of one ModelInfer call: what the engine writes, held until
// the response is assembled from it, named, limited and ordered as the
// request asks, in raw contents.
//
// Built and used on the thread that runs the call.
#ifndef QUARVEL_SERVING_CORE_OPEN_INFERENCE_INFER_OUTPUTS_H_
#define QUARVEL_SERVING_CORE_OPEN_INFERENCE_INFER_OUTPUTS_H_

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "inference.pb.h"
#include "qv_inference.h"

namespace quarvel {
namespace serving {

// One output as the engine fills it. Its shape obeys the same rule as
// QVService's replies (IsReplyShape), so that a model answers alike on
// both protocols.
class OutputTensor final : public inference::InferTensorBase {
 public:
  inference::DataType data_type() const override { return type_; }
  void set_data_type(inference::DataType type) override { type_ = type; }
  std::vector<int64_t> shape() const override { return shape_; }
  // Leaves the shape empty when the reply cannot carry it.
  void set_shape(const std::vector<int64_t>& dims) override;
  const void* data() const override { return bytes_.data(); }
  size_t data_size() const override { return bytes_.size(); }
  bool resize_data(size_t size) override;
  void* mutable_data() override { return bytes_.data(); }

  std::string& bytes() { return bytes_; }

 private:
  inference::DataType type_ = inference::kTypeUnknown;
  std::vector<int64_t> shape_;
  std::string bytes_;
};

// The engine's outputs, in the order it adds them. A deque, so that add()
// never moves the outputs handed out before.
class InferOutputs final : public inference::ReplyBase {
 public:
  size_t size() const override { return outputs_.size(); }
  inference::InferTensorBase* operator[](size_t index) override;
  const inference::InferTensorBase* operator[](size_t index) const override;
  inference::InferTensorBase* add() override;
  void clear() override { outputs_.clear(); }

  // Moves the outputs into `response`: all of them in the model's order
  // when `requested` is empty, else those named there, in that order. An
  // output is named as `described` names it, or output_<index> past its
  // end. A requested name the model does not give is INVALID_ARGUMENT.
  grpc::Status MoveInto(
      const google::protobuf::RepeatedPtrField<
          ::inference::ModelInferRequest::InferRequestedOutputTensor>&
          requested,
      const std::vector<inference::TensorDescription>& described,
      ::inference::ModelInferResponse* response);

 private:
  std::deque<OutputTensor> outputs_;
};

// Checks, before the model runs, that every requested output is one the
// model declares; OK when the model declares none (their number is known
// only once it has run).
grpc::Status CheckRequestedOutputs(
    const google::protobuf::RepeatedPtrField<
        ::inference::ModelInferRequest::InferRequestedOutputTensor>& requested,
    const std::vector<inference::TensorDescription>& described);

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_OPEN_INFERENCE_INFER_OUTPUTS_H_
