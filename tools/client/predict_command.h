// `quarvel-client predict`: sends .npy tensors and/or one image batch to
// QVService/Predict and shows (and optionally saves) the outputs.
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
};

// Returns the process exit code (exit_codes.h).
int RunPredict(const CallOptions& call, const PredictOptions& options);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_CLIENT_PREDICT_COMMAND_H_
