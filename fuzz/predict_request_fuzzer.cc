// Bytes as a PredictRequest: whatever parses goes through Session::Predict,
// the request adapters, the fake engine's echo and the reply adapter, as a
// call from a client would.
//
// The echo copies every input through the engine interfaces alone, so the
// reply tells whether the adapters carried each byte both ways: every
// request must succeed, with one output per image batch (its images
// concatenated) followed by one per tensor (its bytes unchanged).

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "qv_service.pb.h"
#include "session_loader.h"

namespace {

// The fake engine loads any readable file.
void WriteModelFile(const std::string& model_file) {
  FILE* file = std::fopen(model_file.c_str(), "w");
  QUARVEL_FUZZ_CHECK(file != nullptr, model_file.c_str());
  std::fputs("model bytes", file);
  std::fclose(file);
}

// The protocol type an echoed tensor must carry: the input's, or unknown
// for a value outside the enumeration.
qv_serving::DataType EchoedType(int input_type) {
  return qv_serving::DataType_IsValid(input_type)
             ? static_cast<qv_serving::DataType>(input_type)
             : qv_serving::QV_UNKNOWN;
}

void CheckTensorEcho(const qv_serving::Tensor& input,
                     const qv_serving::Tensor& output) {
  QUARVEL_FUZZ_CHECK(output.data() == input.data(), "tensor bytes");
  QUARVEL_FUZZ_CHECK(output.tensor_type() == EchoedType(input.tensor_type()),
                     "tensor type");
  // The reply adapter refuses a shape with a dim below 1 or more than
  // 2^31 - 1 elements and leaves it empty; any other shape comes back whole.
  const auto& in_dims = input.tensor_shape().dims();
  const auto& out_dims = output.tensor_shape().dims();
  const bool whole = out_dims.size() == in_dims.size() &&
                     std::equal(out_dims.begin(), out_dims.end(),
                                in_dims.begin());
  QUARVEL_FUZZ_CHECK(whole || out_dims.empty(), "tensor shape");
}

void CheckImagesEcho(const qv_serving::Images& input,
                     const qv_serving::Tensor& output) {
  std::string bytes;
  for (const std::string& image : input.images()) bytes += image;
  QUARVEL_FUZZ_CHECK(output.data() == bytes, "image bytes");
  QUARVEL_FUZZ_CHECK(output.tensor_type() == qv_serving::QV_UINT8,
                     "image output type");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = LoadModelIntoSession(WriteModelFile);
  (void)loaded;
  qv_serving::PredictRequest request;
  qv_serving::PredictReply reply;
  const std::optional<quarvel::inference::Status> status =
      PredictParsedRequest(data, size, &request, &reply);
  if (!status) return 0;
  QUARVEL_FUZZ_CHECK(status->ok(), status->message().c_str());

  // Tensors are echoed on both paths; image batches only when there are any.
  const int batches = request.images_size();
  QUARVEL_FUZZ_CHECK(reply.result_size() == batches + request.data_size(),
                     "one output per image batch and per tensor");
  for (int i = 0; i < batches; ++i) {
    CheckImagesEcho(request.images(i), reply.result(i));
  }
  for (int i = 0; i < request.data_size(); ++i) {
    CheckTensorEcho(request.data(i), reply.result(batches + i));
  }
  return 0;
}
