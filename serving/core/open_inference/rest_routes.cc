/*
 * Answers HTTP requests under /v2 by calling the gRPC service object in process and turning its
 * statuses into HTTP codes with JSON bodies. AddTo registers the handlers; those that need the
 * service capture this object, so it must stay alive as long as the listener can call them. Paths
 * below kModelsPath go through Models, which splits them, checks the method and hands over to
 * Infer or ModelMetadata. The flag open_inference_ decides at registration which routes exist, and
 * again in Models which path endings count.
 */
#include "serving/core/open_inference/rest_routes.h"

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "serving/core/http/call_metrics.h"
#include "serving/core/open_inference/datatypes.h"
#include "serving/core/open_inference/rest_json.h"
#include "serving/core/server.h"
#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {
namespace {

using Json = nlohmann::json;

constexpr char kJsonType[] = "application/json";
constexpr char kVersionsSegment[] = "versions";

// Error texts can echo bytes from the request path, and dump() by default throws on invalid UTF-8.
// The replace handler writes U+FFFD for such bytes instead, so building an answer does not fail on
// them.
std::string Dump(const Json& json) {
  return json.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
}

HttpResponse JsonAnswer(unsigned int status, const Json& body) {
  return HttpResponse{status, kJsonType, Dump(body)};
}

HttpResponse ErrorAnswer(unsigned int status, const std::string& message) {
  return JsonAnswer(status, {{"error", message}});
}

// Codes without a case of their own, CANCELLED for example, become 500.
unsigned int HttpStatusOf(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return 200;
    case grpc::StatusCode::INVALID_ARGUMENT:
      return 400;
    case grpc::StatusCode::NOT_FOUND:
      return 404;
    case grpc::StatusCode::UNAVAILABLE:
      return 503;
    default:
      return 500;
  }
}

// A status without a message answers with its code's name, so the error field is not left blank.
HttpResponse StatusAnswer(const grpc::Status& status) {
  return ErrorAnswer(HttpStatusOf(status.error_code()),
                     status.error_message().empty()
                         ? StatusCodeName(status.error_code())
                         : status.error_message());
}

// 200 when `yes`, else 503; the body says which for a reader.
HttpResponse Truth(bool yes, const char* field) {
  return JsonAnswer(yes ? 200 : 503, {{field, yes}});
}

// Builds the refusal without looking at the method; the caller has already found that it is not
// GET.
HttpResponse OnlyGet(const HttpRequest& request) {
  HttpResponse refusal = ErrorAnswer(
      405, request.method + " " + request.path + " is not served; use GET");
  refusal.allow = "GET";
  return refusal;
}

// A key is left out when its value is not known: no datatype when the engine type has no name in
// the protocol, no shape when the model leaves it open.
Json TensorsJson(const std::vector<inference::TensorDescription>& tensors) {
  Json list = Json::array();
  for (const inference::TensorDescription& tensor : tensors) {
    Json entry = {{"name", tensor.name}};
    const std::string datatype = DatatypeOfEngineType(tensor.data_type);
    if (!datatype.empty()) entry["datatype"] = datatype;
    if (tensor.shape_known) entry["shape"] = tensor.shape;
    list.push_back(std::move(entry));
  }
  return list;
}

// Keeps empty parts, so "a//b" gives "a", "", "b", and an empty text gives one empty part. The
// result therefore has at least one element, which lets Models read parts[0] unchecked.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t slash = text.find('/', start);
    // On the last part slash is npos, and the huge count it gives is cut by substr to the rest of
    // the text.
    parts.push_back(text.substr(start, slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

}  // namespace

void RestRoutes::AddTo(HttpListener& listener) {
  listener.AddRoute(
      kModelsPath,
      [this](const HttpRequest& request) { return Models(request); },
      /*takes_body=*/open_inference_);
  if (!open_inference_) return;
  listener.AddRoute("/v2", [](const HttpRequest&) {
    return JsonAnswer(200, {{"name", "quarvel-serving"},
                            {"version", QUARVEL_VERSION},
                            {"extensions", Json::array()}});
  });
  listener.AddRoute("/v2/health/live",
                    [](const HttpRequest&) { return Truth(true, "live"); });
  // The flag is read on each request, so the answer follows SetReady during start-up and shutdown.
  listener.AddRoute("/v2/health/ready", [this](const HttpRequest&) {
    return Truth(service_.ready(), "ready");
  });
}

// The path must begin with kModelsPath, as the prefix route ensures, because its length is cut off
// unchecked.
HttpResponse RestRoutes::Models(const HttpRequest& request) {
  // <name>[/versions/<version>][/ready | /infer]
  std::vector<std::string> parts =
      Split(request.path.substr(std::string(kModelsPath).size()));
  std::string action;
  // An ending counts as an action only after a name, so /v2/models/ready still asks for the
  // metadata of a model called "ready". Removing it here leaves one or three parts in a valid
  // path: "m/versions/3/infer" becomes "m", "versions", "3".
  if (open_inference_ && parts.size() >= 2 &&
      (parts.back() == "ready" || parts.back() == "infer")) {
    action = parts.back();
    parts.pop_back();
  }
  const bool has_version = parts.size() == 3 && parts[1] == kVersionsSegment;
  // Empty names and versions are refused here: "m/" splits into two parts and fails the count,
  // while "m/versions/" has three but an empty last one.
  if (parts[0].empty() || (parts.size() != 1 && !has_version) ||
      (has_version && parts[2].empty())) {
    return ErrorAnswer(404,
                       "no such path: " + request.path +
                           "; expected /v2/models/<name>[/versions/<version>]" +
                           (open_inference_ ? "[/ready | /infer]" : ""));
  }
  const std::string& name = parts[0];
  const std::string version = has_version ? parts[2] : std::string();
  if (action == "infer") {
    if (request.method != "POST") {
      HttpResponse refusal =
          ErrorAnswer(405, "inference is POST " + request.path);
      refusal.allow = "POST";
      return refusal;
    }
    return Infer(name, has_version, version, request.body);
  }
  if (request.method != "GET") return OnlyGet(request);
  if (action == "ready") {
    // The model is looked up first, so a name or version the service refuses gets that error
    // rather than a readiness answer.
    const grpc::Status found = service_.FindModel(name, has_version, version);
    if (!found.ok()) return StatusAnswer(found);
    return Truth(service_.ready(), "ready");
  }
  return ModelMetadata(name, has_version, version);
}

// The version field is set only when the path had one, so the service can tell "no version asked
// for" from a given one. The call passes no server context, so the service's method must work with
// a null one.
HttpResponse RestRoutes::ModelMetadata(const std::string& name,
                                       bool has_version,
                                       const std::string& version) {
  ::inference::ModelMetadataRequest request;
  request.set_name(name);
  if (has_version) request.set_version(version);
  ::inference::ModelMetadataResponse response;
  const grpc::Status status =
      service_.ModelMetadata(nullptr, &request, &response);
  if (!status.ok()) return StatusAnswer(status);
  // The tensors from the description itself: the message cannot tell a
  // shape the model leaves open from a scalar's.
  const inference::ModelDescription& description =
      Session::Instance().description();
  return JsonAnswer(
      200, {{"name", response.name()},
            {"versions", std::vector<std::string>(response.versions().begin(),
                                                  response.versions().end())},
            {"platform", response.platform()},
            {"inputs", TensorsJson(description.inputs)},
            {"outputs", TensorsJson(description.outputs)}});
}

HttpResponse RestRoutes::Infer(const std::string& name, bool has_version,
                               const std::string& version,
                               const std::string& body) {
  ::inference::ModelInferRequest request;
  // The name and version come from the path and are set before the body is parsed into the same
  // message.
  request.set_model_name(name);
  if (has_version) request.set_model_version(version);
  std::string error;
  if (!ParseInferRequest(body, &request, &error)) {
    // Refused before the service sees it: logged here, as the service
    // logs the calls it answers.
    CallMetrics::Process().Record(CallProtocol::kV2Rest,
                                  grpc::StatusCode::INVALID_ARGUMENT);
    SERVING_LOG_INFO << "ModelInfer " << name << " answered INVALID_ARGUMENT ("
                     << CallProtocolName(CallProtocol::kV2Rest)
                     << "): " << error;
    return ErrorAnswer(400, error);
  }
  ::inference::ModelInferResponse response;
  const grpc::Status status =
      service_.InferWithoutContext(CallProtocol::kV2Rest, request, &response);
  if (!status.ok()) return StatusAnswer(status);
  // The reply is already JSON text, so it skips JsonAnswer and no second document of the outputs
  // is built.
  return HttpResponse{200, kJsonType, InferResponseJson(response)};
}

}  // namespace serving
}  // namespace quarvel
