// Bytes as the body of a REST inference call, through the streaming JSON
// reader into a ModelInferRequest, and the request's inputs back out as the
// JSON of a reply.
//
// Whatever the bytes, the reader ends with an answer and an error that says
// why when it refuses, and a reply made of an accepted request's own values
// is JSON again.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "fuzz_check.h"
#include "inference.pb.h"
#include "serving/core/open_inference/rest_json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);
  ::inference::ModelInferRequest request;
  std::string error;
  if (!quarvel::serving::ParseInferRequest(body, &request, &error)) {
    QUARVEL_FUZZ_CHECK(!error.empty(), "a refusal says why");
    return 0;
  }
  QUARVEL_FUZZ_CHECK(error.empty(), "an accepted body has no error");
  // Each accepted input as an output of a reply, its typed values as the
  // raw bytes a model would give; the reply must be JSON.
  ::inference::ModelInferResponse response;
  for (const auto& input : request.inputs()) {
    auto* output = response.add_outputs();
    output->set_name(input.name());
    output->set_datatype(input.datatype());
    *output->mutable_shape() = input.shape();
    const auto& contents = input.contents();
    std::string raw;
    if (contents.fp32_contents_size() > 0) {
      raw.assign(reinterpret_cast<const char*>(contents.fp32_contents().data()),
                 contents.fp32_contents_size() * sizeof(float));
    } else if (contents.int64_contents_size() > 0) {
      raw.assign(
          reinterpret_cast<const char*>(contents.int64_contents().data()),
          contents.int64_contents_size() * sizeof(int64_t));
    }
    response.add_raw_output_contents(raw);
  }
  const std::string reply = quarvel::serving::InferResponseJson(response);
  QUARVEL_FUZZ_CHECK(nlohmann::json::accept(reply), "the reply is JSON");
  return 0;
}
