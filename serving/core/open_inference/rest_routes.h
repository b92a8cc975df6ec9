// The standard protocol's REST routes on the HTTP listener: health,
// readiness, server and model metadata, and inference. Each answer comes
// from the gRPC service's own methods, so both protocols check, run and
// refuse a call alike; an error is the protocol's {"error": "..."} with
// 400 (a malformed request), 404 (an unknown model, version or path), 503
// (not ready) or 500.
//
// Threads: the listener's connection threads, several at once; the service
// serialises inference under the prediction lock.
#ifndef QUARVEL_SERVING_CORE_OPEN_INFERENCE_REST_ROUTES_H_
#define QUARVEL_SERVING_CORE_OPEN_INFERENCE_REST_ROUTES_H_

#include "serving/core/http/http_listener.h"
#include "serving/core/open_inference/inference_service.h"

namespace quarvel {
namespace serving {

// The listener's prefix route for the models' paths.
inline constexpr char kModelsPath[] = "/v2/models/";

class RestRoutes {
 public:
  // Answers with `service`, which must outlive the routes. With
  // `open_inference` off only the model metadata is served, as before the
  // protocol was.
  RestRoutes(InferenceServiceImpl& service, bool open_inference)
      : service_(service), open_inference_(open_inference) {}

  // Adds the routes to `listener`.
  void AddTo(HttpListener& listener);

 private:
  HttpResponse Models(const HttpRequest& request);
  HttpResponse ModelMetadata(const std::string& name, bool has_version,
                             const std::string& version);
  HttpResponse Infer(const std::string& name, bool has_version,
                     const std::string& version, const std::string& body);

  InferenceServiceImpl& service_;
  const bool open_inference_;
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_OPEN_INFERENCE_REST_ROUTES_H_
