// The standard protocol's REST bodies and its gRPC messages: a JSON
// inference request becomes the ModelInferRequest that the gRPC service
// checks and runs, and its ModelInferResponse becomes the JSON reply, so
// both protocols share one way of checking and running a call.
//
// Called on the HTTP listener's connection threads; no state.
#ifndef QUARVEL_SERVING_CORE_OPEN_INFERENCE_REST_JSON_H_
#define QUARVEL_SERVING_CORE_OPEN_INFERENCE_REST_JSON_H_

#include <cstddef>
#include <string>

#include "inference.pb.h"

namespace quarvel {
namespace serving {

// How deep a request's JSON may nest: the deepest useful body, a tensor of
// 29 dims in nested "data" arrays, fits.
inline constexpr size_t kMaxJsonDepth = 32;

// Reads `body` into *request, streaming: "data" arrays go straight into
// the typed contents of their input (flat or nested as the shape), never
// through a document of the whole body, so a request takes at most about
// eight times its body's size while it is read. The checks against the
// model are left to the gRPC path's; here the body must be JSON of the
// protocol's form, nest no deeper than kMaxJsonDepth, and hold values that
// fit the datatype each input names. False with *error saying what was
// wrong otherwise.
bool ParseInferRequest(const std::string& body,
                       ::inference::ModelInferRequest* request,
                       std::string* error);

// The JSON reply for `response`, whose outputs are in raw contents: each
// output's data as a flat array of its datatype's JSON values, floats as
// the shortest text that reads back as the same value (FP32 through its
// exact double), NaN and the infinities as null.
std::string InferResponseJson(const ::inference::ModelInferResponse& response);

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_OPEN_INFERENCE_REST_JSON_H_
