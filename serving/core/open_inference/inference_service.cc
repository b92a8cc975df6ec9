/*
 * Answers the protocol's liveness, readiness, metadata and inference calls for the one loaded
 * model. The constructor ties each gRPC path to a method; the status and metadata methods answer
 * from the ready flag, the stored name and version and the session's description, without the
 * prediction lock. ModelInfer and InferWithoutContext both pass through InferAndLog, which times
 * and records the call, into Infer, which does the work. Infer checks the request, runs the model
 * under the lock shared with the other service, then fills the response, returning at the first
 * step that fails.
 */
#include "serving/core/open_inference/inference_service.h"

#include <chrono>
#include <mutex>

#include "serving/core/http/call_metrics.h"
#include "serving/core/net/exact_parse_handler.h"
#include "serving/core/open_inference/datatypes.h"
#include "serving/core/open_inference/infer_inputs.h"
#include "serving/core/open_inference/infer_outputs.h"
#include "serving/core/server.h"
#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {
namespace {

constexpr char kServerName[] = "quarvel-serving";

// UNAVAILABLE tells the client that the server's state, not the request, is the obstacle, so the
// same request may succeed elsewhere or later.
grpc::Status NotReady() {
  return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                      "the server is not ready: it is shutting down");
}

// The engine's refusal of the inputs, or its failure.
grpc::Status EngineStatus(const Status& status) {
  if (status.ok()) return grpc::Status::OK;
  // An engine error without text still gets a message, so the client and the log record are not
  // left with a bare code.
  const std::string message =
      status.message().empty() ? "the model failed to run" : status.message();
  // Only INVALID_INPUTS puts the blame on the caller; any other engine code becomes INTERNAL, with
  // the engine's message kept.
  return grpc::Status(status.code() == inference::INVALID_INPUTS
                          ? grpc::StatusCode::INVALID_ARGUMENT
                          : grpc::StatusCode::INTERNAL,
                      message);
}

void AddTensorMetadata(
    const inference::TensorDescription& tensor,
    ::inference::ModelMetadataResponse::TensorMetadata* metadata) {
  metadata->set_name(tensor.name);
  metadata->set_datatype(DatatypeOfEngineType(tensor.data_type));
  // A tensor whose shape is not known is still listed, with its name and datatype but no
  // dimensions.
  if (tensor.shape_known) {
    metadata->mutable_shape()->Add(tensor.shape.begin(), tensor.shape.end());
  }
}

}  // namespace

// The name and version are copied once into const members, so handlers on different threads can
// compare and log them without a lock. The initializers dereference the served model, which is why
// it must be loaded first.
InferenceServiceImpl::InferenceServiceImpl(HandoffMutex& prediction_lock,
                                           AbandonedCallCheck& abandoned_calls)
    : prediction_lock_(prediction_lock),
      abandoned_calls_(abandoned_calls),
      model_name_(Session::Instance().served_model()->model_name),
      model_version_(Session::Instance().served_model()->model_version) {
  // The names inference.proto gives the methods.
  AddMethod(ExactParseMethod("/inference.GRPCInferenceService/ServerLive",
                             this, &InferenceServiceImpl::ServerLive));
  // gRPC dispatches on the full path, so a path misspelled here would leave its method
  // unreachable.
  AddMethod(ExactParseMethod("/inference.GRPCInferenceService/ServerReady",
                             this, &InferenceServiceImpl::ServerReady));
  AddMethod(ExactParseMethod("/inference.GRPCInferenceService/ModelReady",
                             this, &InferenceServiceImpl::ModelReady));
  AddMethod(ExactParseMethod("/inference.GRPCInferenceService/ServerMetadata",
                             this, &InferenceServiceImpl::ServerMetadata));
  AddMethod(ExactParseMethod("/inference.GRPCInferenceService/ModelMetadata",
                             this, &InferenceServiceImpl::ModelMetadata));
  AddMethod(ExactParseMethod("/inference.GRPCInferenceService/ModelInfer",
                             this, &InferenceServiceImpl::ModelInfer));
}

grpc::Status InferenceServiceImpl::FindModel(const std::string& name,
                                             bool has_version,
                                             const std::string& version) const {
  // The match is exact, including case, and comes first, so a wrong name is reported as such even
  // when the version is wrong too.
  if (name != model_name_) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        "unknown model '" + name + "': the server serves '" +
                            model_name_ + "'");
  }
  // A version is optional: with "2" served, an absent or empty version passes, "2" passes and "1"
  // is NOT_FOUND. The comparison is of text, so "2.0" is refused as well.
  if (has_version && !version.empty() && version != model_version_) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND,
                        "unknown version '" + version + "' of model '" + name +
                            "': the server serves version '" + model_version_ +
                            "'");
  }
  return grpc::Status::OK;
}

grpc::Status InferenceServiceImpl::ServerLive(
    grpc::ServerContext* /*context*/,
    const ::inference::ServerLiveRequest* /*request*/,
    ::inference::ServerLiveResponse* response) {
  // Being able to answer is itself the proof of life, so this stays true when ServerReady says
  // false.
  response->set_live(true);
  return grpc::Status::OK;
}

grpc::Status InferenceServiceImpl::ServerReady(
    grpc::ServerContext* /*context*/,
    const ::inference::ServerReadyRequest* /*request*/,
    ::inference::ServerReadyResponse* response) {
  // The flag is atomic because the main thread changes it while server threads read it. It starts
  // false, so the answer is not ready until SetReady(true) has been called.
  response->set_ready(ready_.load());
  return grpc::Status::OK;
}

grpc::Status InferenceServiceImpl::ModelReady(
    grpc::ServerContext* /*context*/,
    const ::inference::ModelReadyRequest* request,
    ::inference::ModelReadyResponse* response) {
  // A model that is not served gives NOT_FOUND rather than ready = false, so a client can tell a
  // wrong name from a server that is not ready.
  grpc::Status status =
      FindModel(request->name(), request->has_version(), request->version());
  if (!status.ok()) return status;
  response->set_ready(ready_.load());
  return grpc::Status::OK;
}

grpc::Status InferenceServiceImpl::ServerMetadata(
    grpc::ServerContext* /*context*/,
    const ::inference::ServerMetadataRequest* /*request*/,
    ::inference::ServerMetadataResponse* response) {
  response->set_name(kServerName);
  response->set_version(QUARVEL_VERSION);
  return grpc::Status::OK;
}

grpc::Status InferenceServiceImpl::ModelMetadata(
    grpc::ServerContext* /*context*/,
    const ::inference::ModelMetadataRequest* request,
    ::inference::ModelMetadataResponse* response) {
  grpc::Status status =
      FindModel(request->name(), request->has_version(), request->version());
  if (!status.ok()) return status;
  const Session& session = Session::Instance();
  // The description may be read only once its status is OK; otherwise the session's own message
  // goes to the client.
  if (!session.description_status().ok()) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        session.description_status().message());
  }
  const inference::ModelDescription& description = session.description();
  response->set_name(model_name_);
  response->add_versions(model_version_);
  response->set_platform(description.platform);
  // Inputs are listed in the description's order, the same order in which the engine takes its
  // tensors.
  for (const inference::TensorDescription& input : description.inputs) {
    AddTensorMetadata(input, response->add_inputs());
  }
  for (const inference::TensorDescription& output : description.outputs) {
    AddTensorMetadata(output, response->add_outputs());
  }
  return grpc::Status::OK;
}

grpc::Status InferenceServiceImpl::ModelInfer(
    grpc::ServerContext* context, const ::inference::ModelInferRequest* request,
    ::inference::ModelInferResponse* response) {
  return InferAndLog(CallProtocol::kV2Grpc, context, *request, response);
}

grpc::Status InferenceServiceImpl::InferWithoutContext(
    CallProtocol protocol, const ::inference::ModelInferRequest& request,
    ::inference::ModelInferResponse* response) {
  // The null context turns off both client-gone checks in Infer, so such a call waits its turn and
  // runs even if its client has left. Everything else is as for gRPC.
  return InferAndLog(protocol, nullptr, request, response);
}

grpc::Status InferenceServiceImpl::InferAndLog(
    CallProtocol protocol, const grpc::ServerContext* context,
    const ::inference::ModelInferRequest& request,
    ::inference::ModelInferResponse* response) {
  // A steady clock, so that an adjustment of the system time cannot distort the result. The span
  // covers all of Infer, including the wait for the prediction lock.
  const auto start = std::chrono::steady_clock::now();
  const grpc::Status status = Infer(context, request, response);
  const auto end = std::chrono::steady_clock::now();
  // Counted in microseconds and divided as a double to keep the fraction: 1234 microseconds is
  // logged as 1.234 ms, where a cast to whole milliseconds would give 1.
  const double milliseconds =
      std::chrono::duration_cast<std::chrono::microseconds>(end - start)
          .count() /
      1000.0;
  // Refused and cancelled calls are counted too, under their own status code.
  CallMetrics::Process().Record(protocol, status.error_code());
  if (status.ok()) {
    SERVING_LOG_INFO << "ModelInfer " << model_name_ << " answered in "
                     << milliseconds << " ms (" << CallProtocolName(protocol)
                     << ")";
  } else {
    // Logs the name the client sent, which may be the very reason for the refusal; on success
    // FindModel has already shown it equal to the served name.
    SERVING_LOG_INFO << "ModelInfer " << request.model_name() << " answered "
                     << StatusCodeName(status.error_code()) << " in "
                     << milliseconds << " ms (" << CallProtocolName(protocol)
                     << "): " << status.error_message();
  }
  return status;
}

grpc::Status InferenceServiceImpl::Infer(
    const grpc::ServerContext* context,
    const ::inference::ModelInferRequest& request,
    ::inference::ModelInferResponse* response) {
  grpc::Status status =
      FindModel(request.model_name(), request.has_model_version(),
                request.model_version());
  if (!status.ok()) return status;
  Session& session = Session::Instance();
  // Build checks the inputs against the description, so without a usable one the call must stop
  // here.
  if (!session.description_status().ok()) {
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                        "the engine cannot name the model's inputs: " +
                            session.description_status().message());
  }
  const inference::ModelDescription& description = session.description();
  // Every refusal that needs no model comes before the lock.
  InferInputs inputs;
  status = inputs.Build(request, description);
  if (!status.ok()) return status;
  status = CheckRequestedOutputs(request.outputs(), description.outputs);
  if (!status.ok()) return status;

  // Declared outside the locked block so that the response can be assembled after the lock is
  // released, while the next call is already using the model.
  InferOutputs outputs;
  bool model_available = false;
  Status engine_status;
  // As for Predict: a call whose client has gone does not run the model,
  // so streams reset by the thousand cannot hold up the calls behind them.
  if (context != nullptr && abandoned_calls_.ClientGone(*context)) {
    return grpc::Status::CANCELLED;
  }
  {
    std::lock_guard<HandoffMutex> lock(prediction_lock_);
    // Asked again because the client may have left during the wait for the lock, which can last
    // for several other calls' runs.
    if (context != nullptr && abandoned_calls_.ClientGone(*context)) {
      return grpc::Status::CANCELLED;
    }
    // Started after the lock is held, so the recorded time is that of the run alone, unlike the
    // time InferAndLog logs.
    const auto start = std::chrono::steady_clock::now();
    engine_status = session.Execute(inputs.tensors(), inputs.images(), outputs,
                                    &model_available);
    abandoned_calls_.RecordPrediction(std::chrono::steady_clock::now() -
                                      start);
  }
  // Looked at before the engine's status, so that a model no longer there is answered UNAVAILABLE
  // rather than as an engine failure. The flag starts false, so Execute must set it for the call
  // to go on.
  if (!model_available) return NotReady();
  status = EngineStatus(engine_status);
  if (!status.ok()) return status;
  // Can still refuse a requested name the run did not produce. It resolves the names before adding
  // anything, so a refusal leaves no partial outputs in the response.
  status = outputs.MoveInto(request.outputs(), description.outputs, response);
  if (!status.ok()) return status;
  response->set_model_name(model_name_);
  response->set_model_version(model_version_);
  // The client's id is echoed as sent; when it is empty, InferResponseJson leaves the key out.
  response->set_id(request.id());
  return grpc::Status::OK;
}

}  // namespace serving
}  // namespace quarvel
