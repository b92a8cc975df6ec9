/*
 * Translates between QVService messages and the standard inference protocol, so that one prepared
 * request can go to either. FetchInputNames asks the server for the model's input names,
 * ToModelInferRequest pairs them by position with the request's tensors and image batches, and
 * ToPredictReply turns the answer back into tensors, checking each one's layout. EchoesTensors
 * compares a response with the request directly, without that conversion. Both directions share
 * one table of datatype names, whose positions must match the DataType enum values.
 */
#include "tools/common/open_inference.h"

#include <array>
#include <chrono>
#include <cstring>
#include <utility>

#include "absl/strings/str_cat.h"
#include "inference.grpc.pb.h"
#include "tools/common/data_type.h"

namespace quarvel {
namespace tools {
namespace {

// Bounds the metadata call, so a server that never answers cannot hang the tool before its first
// inference.
constexpr auto kMetadataDeadline = std::chrono::seconds(10);

// Indexed by qv_serving::DataType.
constexpr std::array<const char*, 13> kDatatypeNames = {
    "",       "BOOL",  "INT8",   "UINT8", "INT16", "UINT16", "INT32",
    "UINT32", "INT64", "UINT64", "FP16",  "FP32",  "FP64"};

// ToModelInferRequest compares the counts before it calls this, so the empty fallback is not
// reached from there.
std::string Name(const std::vector<std::string>& names, size_t index) {
  return index < names.size() ? names[index] : std::string();
}

// Typed values appended to *bytes as T, each narrowed or kept as sent.
template <typename T, typename Values>
void AppendAs(const Values& values, std::string* bytes) {
  // Values are copied in the host's byte order, which is the tensor layout on a little-endian
  // machine. For example, 1, 2 and -1 from int_contents appended as int8_t become the three bytes
  // 01 02 FF.
  for (const auto value : values) {
    const T narrowed = static_cast<T>(value);
    bytes->append(reinterpret_cast<const char*>(&narrowed), sizeof narrowed);
  }
}

// The typed contents of an output of `type`, as raw bytes.
std::string TypedBytes(qv_serving::DataType type,
                       const ::inference::InferTensorContents& c) {
  std::string bytes;
  // The protocol has no separate field for the narrow integers: 8, 16 and 32 bit values share
  // int_contents or uint_contents, so the declared type alone decides how many bytes each value
  // takes.
  switch (type) {
    case qv_serving::QV_BOOL:
      AppendAs<uint8_t>(c.bool_contents(), &bytes);
      break;
    case qv_serving::QV_INT8:
      AppendAs<int8_t>(c.int_contents(), &bytes);
      break;
    case qv_serving::QV_INT16:
      AppendAs<int16_t>(c.int_contents(), &bytes);
      break;
    case qv_serving::QV_INT32:
      AppendAs<int32_t>(c.int_contents(), &bytes);
      break;
    case qv_serving::QV_INT64:
      AppendAs<int64_t>(c.int64_contents(), &bytes);
      break;
    case qv_serving::QV_UINT8:
      AppendAs<uint8_t>(c.uint_contents(), &bytes);
      break;
    case qv_serving::QV_UINT16:
      AppendAs<uint16_t>(c.uint_contents(), &bytes);
      break;
    case qv_serving::QV_UINT32:
      AppendAs<uint32_t>(c.uint_contents(), &bytes);
      break;
    case qv_serving::QV_UINT64:
      AppendAs<uint64_t>(c.uint64_contents(), &bytes);
      break;
    case qv_serving::QV_FLOAT32:
      AppendAs<float>(c.fp32_contents(), &bytes);
      break;
    case qv_serving::QV_FLOAT64:
      AppendAs<double>(c.fp64_contents(), &bytes);
      break;
    // The empty result then fails CheckTensorLayout in ToPredictReply, unless the shape holds no
    // elements.
    default:  // FP16 travels raw only
      break;
  }
  return bytes;
}

}  // namespace

// A negative enum value becomes a huge size_t in the cast, so the single upper bound check covers
// both ends.
std::string DatatypeName(qv_serving::DataType type) {
  const auto index = static_cast<size_t>(type);
  return index < kDatatypeNames.size() ? kDatatypeNames[index] : "";
}

absl::StatusOr<std::vector<std::string>> FetchInputNames(
    grpc::Channel& channel, const std::string& model,
    const std::string& version) {
  // NewStub wants a shared_ptr, but the caller owns the channel. The deleter does nothing, so the
  // stub borrows the channel, and it must not outlive this call.
  auto stub = ::inference::GRPCInferenceService::NewStub(
      std::shared_ptr<grpc::Channel>(&channel, [](grpc::Channel*) {}));
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kMetadataDeadline);
  ::inference::ModelMetadataRequest request;
  request.set_name(model);
  if (!version.empty()) request.set_version(version);
  ::inference::ModelMetadataResponse response;
  const grpc::Status status = stub->ModelMetadata(&context, request, &response);
  if (!status.ok()) {
    // gRPC and absl number their status codes alike, so the cast keeps the meaning.
    return absl::Status(static_cast<absl::StatusCode>(status.error_code()),
                        absl::StrCat("ModelMetadata of model '", model,
                                     "' failed: ", status.error_message()));
  }
  // The order must be kept, because ToModelInferRequest matches names to inputs by position.
  std::vector<std::string> names;
  for (const auto& input : response.inputs()) names.push_back(input.name());
  return names;
}

absl::StatusOr<::inference::ModelInferRequest> ToModelInferRequest(
    const qv_serving::PredictRequest& request, const std::string& model,
    const std::string& version, const std::vector<std::string>& input_names) {
  // A batch counts as one input however many images it holds: two tensors and one batch of eight
  // images need three names.
  const size_t inputs = request.data_size() + request.images_size();
  if (input_names.size() != inputs) {
    return absl::InvalidArgumentError(
        absl::StrCat("model '", model, "' takes ", input_names.size(),
                     " inputs, but the request has ", inputs));
  }
  ::inference::ModelInferRequest infer;
  infer.set_model_name(model);
  if (!version.empty()) infer.set_model_version(version);
  // The model's inputs in order: image batches at their index, tensors in
  // the places left.
  std::vector<int> batch_of_input(inputs, -1);
  // An entry left at -1 marks a tensor's place. With three inputs and one batch for input 1, the
  // list becomes -1, 0, -1, and the two tensors go to inputs 0 and 2.
  for (int b = 0; b < request.images_size(); ++b) {
    const uint32_t index = request.images(b).input_index();
    if (index >= inputs) {
      return absl::InvalidArgumentError(
          absl::StrCat("the image batch feeds input ", index, ", but model '",
                       model, "' takes ", inputs));
    }
    batch_of_input[index] = b;
  }
  int tensor = 0;
  for (size_t i = 0; i < inputs; ++i) {
    auto* input = infer.add_inputs();
    input->set_name(Name(input_names, i));
    // An entry is added for each input, batch or tensor, because raw contents are matched to
    // inputs by position.
    std::string* raw = infer.add_raw_input_contents();
    if (batch_of_input[i] >= 0) {
      const qv_serving::Images& batch = request.images(batch_of_input[i]);
      input->set_datatype("BYTES");
      // The shape counts images, not bytes. Each image is preceded by its length in four bytes,
      // which is how elements of varying size are told apart: images of 5 and 3 bytes give shape
      // [2] and 4 + 5 + 4 + 3 = 16 bytes.
      input->add_shape(batch.images_size());
      for (const std::string& image : batch.images()) {
        const uint32_t length = static_cast<uint32_t>(image.size());
        raw->append(reinterpret_cast<const char*>(&length), sizeof length);
        raw->append(image);
      }
      continue;
    }
    // The counter moves only here, past the continue above, so batches do not use up a tensor.
    const qv_serving::Tensor& data = request.data(tensor++);
    input->set_datatype(DatatypeName(data.tensor_type()));
    for (const int64_t dim : data.tensor_shape().dims()) input->add_shape(dim);
    *raw = data.data();
  }
  return infer;
}

absl::StatusOr<qv_serving::PredictReply> ToPredictReply(
    const ::inference::ModelInferResponse& response) {
  // One raw entry means that all outputs are raw. The counts must then agree, since the loop below
  // reads raw_output_contents at each output's index.
  const bool raw = response.raw_output_contents_size() > 0;
  if (raw && response.raw_output_contents_size() != response.outputs_size()) {
    return absl::InvalidArgumentError(absl::StrCat(
        "the reply has ", response.outputs_size(), " outputs but ",
        response.raw_output_contents_size(), " raw_output_contents entries"));
  }
  qv_serving::PredictReply reply;
  for (int i = 0; i < response.outputs_size(); ++i) {
    const auto& output = response.outputs(i);
    qv_serving::DataType type = qv_serving::QV_UNKNOWN;
    // Starts at 1 because entry 0 is the empty name of QV_UNKNOWN; an output without a datatype is
    // thus refused rather than matched.
    for (size_t t = 1; t < kDatatypeNames.size(); ++t) {
      if (output.datatype() == kDatatypeNames[t]) {
        type = static_cast<qv_serving::DataType>(t);
      }
    }
    if (type == qv_serving::QV_UNKNOWN) {
      return absl::InvalidArgumentError(
          absl::StrCat("output '", output.name(), "' has datatype \"",
                       output.datatype(), "\", which has no tensor type"));
    }
    qv_serving::Tensor* tensor = reply.add_result();
    tensor->set_tensor_type(type);
    for (const int64_t dim : output.shape()) {
      tensor->mutable_tensor_shape()->add_dims(dim);
    }
    tensor->set_data(raw ? response.raw_output_contents(i)
                         : TypedBytes(type, output.contents()));
    // The shape and the contents come from the server independently, so they may disagree: an FP32
    // output of shape [2, 3] must bring exactly 24 bytes, whether raw or typed.
    absl::Status layout = CheckTensorLayout(*tensor);
    if (!layout.ok()) {
      return absl::InvalidArgumentError(absl::StrCat(
          "output '", output.name(), "': ", layout.message()));
    }
  }
  return reply;
}

// Output names are not compared. The raw count must match too, so a server that answers with typed
// contents gets false even when the values are equal.
bool EchoesTensors(const qv_serving::PredictRequest& request,
                   const ::inference::ModelInferResponse& response) {
  if (response.outputs_size() != request.data_size() ||
      response.raw_output_contents_size() != request.data_size()) {
    return false;
  }
  for (int i = 0; i < request.data_size(); ++i) {
    const qv_serving::Tensor& sent = request.data(i);
    const auto& got = response.outputs(i);
    // Contents are compared as bytes, so a NaN equals itself if its bits are unchanged. The rank
    // comparison also keeps the loop below within the sent shape.
    if (got.datatype() != DatatypeName(sent.tensor_type()) ||
        response.raw_output_contents(i) != sent.data() ||
        got.shape_size() != sent.tensor_shape().dims_size()) {
      return false;
    }
    for (int d = 0; d < got.shape_size(); ++d) {
      if (got.shape(d) != sent.tensor_shape().dims(d)) return false;
    }
  }
  return true;
}

}  // namespace tools
}  // namespace quarvel
