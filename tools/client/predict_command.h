// `quarvel-client predict`: sends .npy tensors and/or one image batch to
// QVService/Predict, or to the standard inference protocol's ModelInfer,
// and shows (and optionally saves) the outputs.
#ifndef QUARVEL_TOOLS_CLIENT_PREDICT_COMMAND_H_
#define QUARVEL_TOOLS_CLIENT_PREDICT_COMMAND_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/client/call_options.h"

namespace quarvel {
namespace tools {

struct PredictOptions {
  std::vector<std::string> npy_inputs;
  std::vector<std::string> images;
  uint32_t image_input_index = 0;
  size_t top_k = 0;
  size_t max_values = 10;
  std::string output_dir;  // empty: outputs are not written
  // "v2": ModelInfer on `model` (its inputs named by its metadata) in
  // place of Predict.
  std::string protocol = "qv";
  std::string model;
  std::string model_version;  // empty: the one served
};

// Returns the process exit code (exit_codes.h).
int RunPredict(const CallOptions& call, const PredictOptions& options);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_CLIENT_PREDICT_COMMAND_H_
