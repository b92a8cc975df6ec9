// The standard inference protocol's gRPC service, a second front end to the
// one loaded model beside QVService. It converts its messages into the
// engine's data interfaces and back, and reaches the model only through
// Session::Execute under QVService's prediction lock, so a model answers
// alike, bit for bit, whichever protocol calls it.
//
// Threads: gRPC's server threads run every method; SetReady runs on the
// main thread. Lock order: the prediction lock, then the session's.
#ifndef QUARVEL_SERVING_CORE_OPEN_INFERENCE_INFERENCE_SERVICE_H_
#define QUARVEL_SERVING_CORE_OPEN_INFERENCE_INFERENCE_SERVICE_H_

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <string>

#include "inference.grpc.pb.h"
#include "serving/core/http/call_metrics.h"
#include "serving/core/net/abandoned_call_check.h"
#include "serving/core/util/handoff_mutex.h"

namespace quarvel {
namespace serving {

// Its methods are registered with ExactParseHandler, as QVService's are,
// so that a large ModelInfer request is parsed at its exact size.
class InferenceServiceImpl final : public grpc::Service {
 public:
  // Serves the model Session::Instance() has loaded, which must be loaded
  // by now. `prediction_lock` and `abandoned_calls` are QVService's, which
  // must outlive this service.
  InferenceServiceImpl(HandoffMutex& prediction_lock,
                       AbandonedCallCheck& abandoned_calls);

  // Ready from when the port opens until the shutdown begins: ServerReady
  // and ModelReady say so, and agree with health's overall status.
  void SetReady(bool ready) { ready_.store(ready); }

  grpc::Status ServerLive(grpc::ServerContext* context,
                          const ::inference::ServerLiveRequest* request,
                          ::inference::ServerLiveResponse* response);
  grpc::Status ServerReady(grpc::ServerContext* context,
                           const ::inference::ServerReadyRequest* request,
                           ::inference::ServerReadyResponse* response);
  grpc::Status ModelReady(grpc::ServerContext* context,
                          const ::inference::ModelReadyRequest* request,
                          ::inference::ModelReadyResponse* response);
  grpc::Status ServerMetadata(
      grpc::ServerContext* context,
      const ::inference::ServerMetadataRequest* request,
      ::inference::ServerMetadataResponse* response);
  grpc::Status ModelMetadata(
      grpc::ServerContext* context,
      const ::inference::ModelMetadataRequest* request,
      ::inference::ModelMetadataResponse* response);
  // Logs one info record per call: its outcome and time.
  grpc::Status ModelInfer(grpc::ServerContext* context,
                          const ::inference::ModelInferRequest* request,
                          ::inference::ModelInferResponse* response);

  // ModelInfer for a front end other than gRPC (the REST routes), whose
  // `protocol` the log record and the metrics name. Any thread.
  grpc::Status InferWithoutContext(
      CallProtocol protocol, const ::inference::ModelInferRequest& request,
      ::inference::ModelInferResponse* response);

  bool ready() const { return ready_.load(); }

  // NOT_FOUND unless `name` is the served model's and `version`, when
  // given and not empty, its version.
  grpc::Status FindModel(const std::string& name, bool has_version,
                         const std::string& version) const;

 private:
  // Runs and logs one call; `context` is null for calls that did not come
  // by gRPC.
  grpc::Status InferAndLog(CallProtocol protocol,
                           const grpc::ServerContext* context,
                           const ::inference::ModelInferRequest& request,
                           ::inference::ModelInferResponse* response);
  // The call's work; the lock is taken only once the request checks out.
  grpc::Status Infer(const grpc::ServerContext* context,
                     const ::inference::ModelInferRequest& request,
                     ::inference::ModelInferResponse* response);

  HandoffMutex& prediction_lock_;
  AbandonedCallCheck& abandoned_calls_;
  const std::string model_name_;
  const std::string model_version_;
  std::atomic<bool> ready_{false};
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_OPEN_INFERENCE_INFERENCE_SERVICE_H_
