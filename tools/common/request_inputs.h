// Filling a PredictRequest from files: .npy arrays become tensors and
// encoded images become one image batch. Shared by the client and the bench.
#ifndef QUARVEL_TOOLS_COMMON_REQUEST_INPUTS_H_
#define QUARVEL_TOOLS_COMMON_REQUEST_INPUTS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/status.h"
#include "qv_service.pb.h"

namespace quarvel {
namespace tools {

// Appends one tensor per file, in the order given.
absl::Status AddNpyInputs(const std::vector<std::string>& paths,
                          qv_serving::PredictRequest& request);

// Appends one image batch holding every file, for the model input
// input_index. Each file must be a PNG or a JPEG (checked by signature).
absl::Status AddImageBatch(const std::vector<std::string>& paths,
                           uint32_t input_index,
                           qv_serving::PredictRequest& request);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_COMMON_REQUEST_INPUTS_H_
