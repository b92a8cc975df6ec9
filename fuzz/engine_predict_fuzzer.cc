// Bytes as a PredictRequest, through Session::Predict and the adapters into
// the real engine, running a TorchScript identity model on the CPU: whatever
// parses reaches the engine's input checks, its image decoding and its
// output writer, as a call from a client would.
//
// Most inputs are refused, which is fine; what must not happen is a crash,
// an exception escaping, or a success that does not return the input: one
// tensor in, the same tensor out.
#include <torch/script.h>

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

// The identity model, saved by libtorch itself.
void WriteIdentityModel(const std::string& model_file) {
  torch::jit::Module module("Identity");
  module.define("def forward(self, x):\n  return x\n");
  module.save(model_file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool loaded = LoadModelIntoSession(WriteIdentityModel);
  (void)loaded;
  qv_serving::PredictRequest request;
  qv_serving::PredictReply reply;
  const std::optional<quarvel::inference::Status> status =
      PredictParsedRequest(data, size, &request, &reply);
  if (!status || !status->ok() || request.images_size() > 0 ||
      request.data_size() != 1) {
    return 0;
  }
  const qv_serving::Tensor& input = request.data(0);
  QUARVEL_FUZZ_CHECK(reply.result_size() == 1, "one output for one input");
  const qv_serving::Tensor& output = reply.result(0);
  QUARVEL_FUZZ_CHECK(output.data() == input.data(), "the identity's bytes");
  QUARVEL_FUZZ_CHECK(output.tensor_type() == input.tensor_type(),
                     "the identity's type");
  const auto& in_dims = input.tensor_shape().dims();
  const auto& out_dims = output.tensor_shape().dims();
  QUARVEL_FUZZ_CHECK(out_dims.size() == in_dims.size() &&
                         std::equal(out_dims.begin(), out_dims.end(),
                                    in_dims.begin()),
                     "the identity's shape");
  return 0;
}
