// The daemon's life: the session that owns the engine, the prediction
// service, and the server that ties them to gRPC from start-up to shutdown.
//
// Threads: the main thread runs Server::BuildAndStart, and with it
// Session::CreatDeviceSession, Session::Warmup and Session::Clear. gRPC's
// server threads run QVServiceImpl::Predict and QVServiceImpl::Test. The
// ConnectionListener's thread accepts connections and hands them to gRPC.
//
// Lock order: QVServiceImpl::predict_mutex, then Session::session_mutex.
// While holding session_mutex the session calls only the engine, the
// adapters and the logging library, none of which takes a daemon lock.
#ifndef QUARVEL_SERVING_CORE_SERVER_H_
#define QUARVEL_SERVING_CORE_SERVER_H_

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "qv_inference.h"
#include "qv_service.grpc.pb.h"
#include "serving/core/net/abandoned_call_check.h"
#include "serving/core/net/call_flood_guard.h"
#include "serving/core/util/handoff_mutex.h"
#include "serving/core/version_control/model.h"

namespace quarvel {
namespace serving {

using inference::Status;

// The process-wide owner of the engine session and the loaded model.
//
// States and what Predict answers in each:
//   empty         (first Instance())              FAILED "the model has not loaded"
//   device open   (CreatDeviceSession SUCCESS)    FAILED "the model has not loaded"
//   model loaded  (Warmup SUCCESS)                the engine's result
//   load failed   (Warmup failed)                 FAILED "the model has not loaded"
//   cleared       (Clear with an engine session)  FAILED "the inference session
//                 has not be initialized" if a model had been loaded, else
//                 FAILED "the model has not loaded"
class Session {
 public:
  static Session& Instance();

  // Opens the engine session, replacing any held before. Main thread only.
  Status CreatDeviceSession(const std::string& device_type,
                            uint32_t device_id);
  // Loads model_path + "/" + model_name into the engine session.
  Status Warmup(std::shared_ptr<QuarvelModel> model);
  // Runs the loaded model on request and writes the outputs into reply,
  // which must arrive empty. Called by the prediction service.
  Status Predict(const qv_serving::PredictRequest& request,
                 qv_serving::PredictReply& reply);
  // Runs the loaded model on the engine's interfaces, with the image batches
  // when `images` is not null, for the front ends other than QVService.
  // Logs nothing of its own. *model_available is false, and nothing runs,
  // when no model is loaded or the session was cleared.
  Status Execute(const inference::RequestBase& request,
                 const inference::ImagesRequestBase* images,
                 inference::ReplyBase& reply, bool* model_available);
  // The model Warmup loaded, null before; and what the engine says of it.
  // Warmup writes both before the gRPC server exists, and nothing changes
  // them after, so any thread may read them while the server runs.
  const std::shared_ptr<QuarvelModel>& served_model() const {
    return served_model_;
  }
  const Status& description_status() const { return description_status_; }
  const inference::ModelDescription& description() const {
    return description_;
  }
  // The engine session, null before CreatDeviceSession and after Clear.
  // Main thread only; a holder may keep using it after Clear for what any
  // thread may call (RenderMetrics, DescribeModel).
  std::shared_ptr<inference::InferSession> engine_session() const {
    return infer_session;
  }
  // Unloads the model, releases the device and drops the engine session.
  // Waits for a prediction in the engine to finish first, so the two never
  // overlap. Harmless when nothing is open.
  Status Clear();

  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  Session() = default;

  // Under session_mutex: whether a model can run now; logs why not.
  bool ModelRunnable();

  // Predict and Clear test and change these under session_mutex, and Warmup
  // writes model_loaded and model_id under it. CreatDeviceSession and
  // Warmup's first test take no lock: they run on the main thread before the
  // gRPC server exists, when no other thread can reach the session.
  std::shared_ptr<inference::InferSession> infer_session;
  bool model_loaded = false;
  uint32_t model_id = 0;
  std::mutex session_mutex;
  std::shared_ptr<QuarvelModel> served_model_;
  Status description_status_{inference::FAILED, "no model is loaded"};
  inference::ModelDescription description_;
};

// The gRPC face of QVService. Predict calls run one at a time. Its methods
// are registered with ExactParseHandler rather than the generated service's
// handlers, so that a large tensor is parsed at its exact size.
class QVServiceImpl final : public grpc::Service {
 public:
  // `flood_guard`, which may be null, must outlive the service.
  explicit QVServiceImpl(const CallFloodGuard* flood_guard = nullptr);
  ~QVServiceImpl() override = default;

  // Runs the model for the call, in its turn. A call whose client has gone
  // (its stream reset, its deadline passed) before its turn came is
  // answered CANCELLED without running the model, where that pays (see
  // AbandonedCallCheck).
  grpc::Status Predict(grpc::ServerContext* context,
                       const qv_serving::PredictRequest* request,
                       qv_serving::PredictReply* reply);
  // A liveness call: takes no lock and answers OK with an empty reply.
  grpc::Status Test(grpc::ServerContext* context,
                    const qv_serving::PredictRequest* request,
                    qv_serving::PredictReply* reply);

  QVServiceImpl(const QVServiceImpl&) = delete;
  QVServiceImpl& operator=(const QVServiceImpl&) = delete;

  // The lock every prediction holds, whichever protocol it came by, so that
  // they run one at a time.
  HandoffMutex& prediction_lock() { return predict_mutex; }
  // Which calls give up their turn; shared with the other front ends,
  // whose predictions it times too.
  AbandonedCallCheck& abandoned_calls() { return abandoned_calls_; }

 private:
  HandoffMutex predict_mutex;  // held for the whole of each Predict
  AbandonedCallCheck abandoned_calls_;
};

// The one place where a session Status becomes the client's gRPC status.
grpc::Status ToGrpcStatus(const Status& status);

class Server {
 public:
  // Runs the daemon: signal handlers, device session, model, gRPC server,
  // then waits for SIGINT or SIGTERM and shuts down. Returns SUCCESS after a
  // normal shutdown, or the failure of the step that stopped start-up.
  Status BuildAndStart();
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_SERVER_H_
