// The tools' side of the standard inference protocol: a request built for
// QVService sent as a ModelInfer call instead, to this daemon or any other
// server of the protocol.
#ifndef QUARVEL_TOOLS_COMMON_OPEN_INFERENCE_H_
#define QUARVEL_TOOLS_COMMON_OPEN_INFERENCE_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "inference.pb.h"
#include "qv_service.pb.h"

namespace quarvel {
namespace tools {

inline constexpr char kModelInferMethod[] =
    "/inference.GRPCInferenceService/ModelInfer";

// The protocol's datatype name of a QVService type ("FP32"); empty for
// QV_UNKNOWN and values outside the enum.
std::string DatatypeName(qv_serving::DataType type);

// The names of `model`'s inputs, in the model's order, from its
// ModelMetadata; `version` empty for the one served.
absl::StatusOr<std::vector<std::string>> FetchInputNames(
    grpc::Channel& channel, const std::string& model,
    const std::string& version);

// `request` as a ModelInferRequest with raw contents: its tensors named by
// `input_names` in order, then one image batch as a BYTES input named by
// the entry at its input index. Fails when the names do not cover the
// inputs.
absl::StatusOr<::inference::ModelInferRequest> ToModelInferRequest(
    const qv_serving::PredictRequest& request, const std::string& model,
    const std::string& version, const std::vector<std::string>& input_names);

// `response`'s outputs as QVService tensors, in order: raw contents, or
// typed ones as another server may answer. Fails on a datatype QVService
// has no type for (BYTES) and on contents that do not fit the shape.
absl::StatusOr<qv_serving::PredictReply> ToPredictReply(
    const ::inference::ModelInferResponse& response);

// Whether `response` holds `request`'s tensors, in order, exactly: what an
// identity model answers.
bool EchoesTensors(const qv_serving::PredictRequest& request,
                   const ::inference::ModelInferResponse& response);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_COMMON_OPEN_INFERENCE_H_
