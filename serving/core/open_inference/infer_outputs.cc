/*
 * Collects what the engine writes during one call and turns it into the response. The engine
 * appends tensors through add() and fills in each one's type, shape and bytes; MoveInto then
 * resolves the requested names to positions and moves those tensors out. CheckRequestedOutputs
 * runs the same name resolution against the model's description, so a bad name can be refused
 * before a run is spent on it. MoveInto gives the stored bytes away, so it is good for one use per
 * run.
 */
#include "serving/core/open_inference/infer_outputs.h"

#include <new>
#include <utility>

#include "serving/core/open_inference/datatypes.h"
#include "serving/core/serving_tensor.h"

namespace quarvel {
namespace serving {
namespace {

using Requested = google::protobuf::RepeatedPtrField<
    ::inference::ModelInferRequest::InferRequestedOutputTensor>;

// The fallback number is the output's own position, counted from 0: with two described outputs,
// the third is "output_2".
std::string OutputName(const std::vector<inference::TensorDescription>& list,
                       size_t index) {
  return index < list.size() ? list[index].name
                             : "output_" + std::to_string(index);
}

std::string NamesText(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "'" : ", '") + name + "'";
  }
  return text.empty() ? "no outputs" : text;
}

// The place of each requested output among `names`; refuses a name that
// is not there, and one asked for twice.
grpc::Status Resolve(const Requested& requested,
                     const std::vector<std::string>& names,
                     std::vector<size_t>* order) {
  for (const auto& output : requested) {
    // A linear search in which `index` reaching names.size() means not found; if two outputs share
    // a name, the first one wins.
    size_t index = 0;
    while (index < names.size() && names[index] != output.name()) ++index;
    if (index == names.size()) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                          "unknown output '" + output.name() +
                              "' requested: the model gives " +
                              NamesText(names));
    }
    // MoveInto moves the name and bytes out of each place in `order`, so a place listed twice
    // would find them already gone.
    for (const size_t earlier : *order) {
      if (earlier == index) {
        return grpc::Status(
            grpc::StatusCode::INVALID_ARGUMENT,
            "output '" + output.name() + "' is requested twice");
      }
    }
    order->push_back(index);
  }
  return grpc::Status::OK;
}

}  // namespace

void OutputTensor::set_shape(const std::vector<int64_t>& dims) {
  int64_t bad_dim = 0;
  if (IsReplyShape(dims, &bad_dim)) {
    shape_ = dims;
  } else {
    // Clearing, rather than returning early, keeps a shape set earlier from standing in for the
    // refused one.
    shape_.clear();
  }
}

// Turns a failed allocation into the false that the engine's interface expects. A resize may move
// the buffer, so a pointer taken from mutable_data() before it must be fetched again.
bool OutputTensor::resize_data(size_t size) {
  try {
    bytes_.resize(size);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

inference::InferTensorBase* InferOutputs::operator[](size_t index) {
  return index < outputs_.size() ? &outputs_[index] : nullptr;
}

const inference::InferTensorBase* InferOutputs::operator[](size_t index) const {
  return index < outputs_.size() ? &outputs_[index] : nullptr;
}

inference::InferTensorBase* InferOutputs::add() {
  return &outputs_.emplace_back();
}

grpc::Status CheckRequestedOutputs(
    const Requested& requested,
    const std::vector<inference::TensorDescription>& described) {
  if (described.empty()) return grpc::Status::OK;
  std::vector<std::string> names;
  for (const inference::TensorDescription& output : described) {
    names.push_back(output.name);
  }
  // Filled by Resolve but not used here; only the status matters before the run.
  std::vector<size_t> order;
  return Resolve(requested, names, &order);
}

grpc::Status InferOutputs::MoveInto(
    const Requested& requested,
    const std::vector<inference::TensorDescription>& described,
    ::inference::ModelInferResponse* response) {
  std::vector<std::string> names;
  for (size_t i = 0; i < outputs_.size(); ++i) {
    // One name per output actually written, so a place in `names` is also a place in `outputs_`.
    names.push_back(OutputName(described, i));
  }
  std::vector<size_t> order;
  if (requested.empty()) {
    for (size_t i = 0; i < outputs_.size(); ++i) order.push_back(i);
  } else {
    // Needed even after CheckRequestedOutputs, which passes everything when the model describes no
    // outputs. The engine may also write fewer than described: with 'a' and 'b' described and only
    // 'a' written, a request for 'b' is refused here.
    grpc::Status status = Resolve(requested, names, &order);
    if (!status.ok()) return status;
  }
  response->mutable_outputs()->Reserve(static_cast<int>(order.size()));
  response->mutable_raw_output_contents()->Reserve(
      static_cast<int>(order.size()));
  for (const size_t index : order) {
    OutputTensor& output = outputs_[index];
    auto* tensor = response->add_outputs();
    tensor->set_name(std::move(names[index]));
    tensor->set_datatype(DatatypeOfEngineType(output.data_type()));
    const std::vector<int64_t> shape = output.shape();
    tensor->mutable_shape()->Add(shape.begin(), shape.end());
    // Added in the same pass as its tensor, because readers such as InferResponseJson pair
    // outputs(i) with raw_output_contents(i) by position.
    response->add_raw_output_contents(std::move(output.bytes()));
  }
  return grpc::Status::OK;
}

}  // namespace serving
}  // namespace quarvel
