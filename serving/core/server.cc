#include "serving/core/server.h"

#include <fcntl.h>
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/health_check_service_interface.h>
#include <grpcpp/impl/channel_argument_option.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <utility>
#include <vector>

#include "serving/core/http/call_metrics.h"
#include "serving/core/http/http_listener.h"
#include "serving/core/net/call_flood_guard.h"
#include "serving/core/net/connection_limits.h"
#include "serving/core/net/connection_listener.h"
#include "serving/core/net/connection_registry.h"
#include "serving/core/net/exact_parse_handler.h"
#include "serving/core/net/network_settings.h"
#include "serving/core/net/server_credentials.h"
#include "serving/core/net/service_call_counter.h"
#include "serving/core/open_inference/inference_service.h"
#include "serving/core/open_inference/rest_routes.h"
#include "serving/core/serving_tensor.h"
#include "serving/core/util/engine_library.h"
#include "serving/core/util/open_file_limit.h"
#include "serving/core/util/option_parser.h"
#include "serving/core/util/service_notifier.h"
#include "serving/core/util/serving_log.h"
#include "serving/core/version_control/version_controller.h"

namespace quarvel {
namespace serving {

namespace {

using inference::FAILED;
using inference::INVALID_INPUTS;
using inference::SUCCESS;

// Fulfilled once, by the signal watcher thread, when SIGINT or SIGTERM has
// arrived; Server::BuildAndStart waits on its future.
std::promise<void> exit_requested;

// Self-pipe between HandleSignal and the signal watcher thread. A promise
// may not be touched from a signal handler (it locks and may throw), so the
// handler only writes the signal's number here as one byte and the watcher,
// an ordinary thread, logs it and fulfils exit_requested. Both ends are
// created once per process and never closed: a handler may still run after
// BuildAndStart has returned.
int signal_pipe_read_fd = -1;
int signal_pipe_write_fd = -1;  // non-blocking: the handler never blocks

constexpr char kStopByte = 'q';  // written by BuildAndStart on its way out

// Once shutdown begins, how long log statements may still wait for a reader
// of standard error that has stopped reading; after that the records it
// does not take are dropped (and counted), so that such a reader cannot
// hold the shutdown up.
constexpr std::chrono::seconds kStalledLogReaderGrace{2};

// At shutdown, how long QVService calls still alive after the session was
// cleared may take to send their answers. The session answers every call
// at once by then, so this bounds only the writing of replies to slow
// readers (2 GiB at 1 Gbit/s takes 17 s).
constexpr std::chrono::seconds kReplyGrace{20};
// Then how long the server's own shutdown may take before it cancels what
// is left: health Watch and reflection streams, which end only when their
// clients let go, and requests still arriving.
constexpr std::chrono::seconds kShutdownDeadline{1};

// How many of gRPC's threads may wait for calls. Its synchronous server
// ends a thread that finishes a call while this many others already wait
// (2 by default), and starts one whenever a call takes the last waiting
// thread, so with a default limit even calls sent one after another keep
// landing on new threads: 685 threads for 34,600 calls, each paying for
// its start and for the per-thread state that builds up on a first call
// (log buffers, allocator caches). With room for 64, the same calls ran on
// 4 threads and 32 calls in flight on 35, and one call's p50 fell from
// 0.37 to 0.29 ms. Waiting threads sleep, and go after 10 s without a call.
constexpr int kMaxWaitingServerThreads = 64;

// Starts the HTTP listener `network` names, with the metrics, the model
// metadata and, with open inference on, the REST routes, answered by
// `routes` and `engine`. With TLS on the gRPC port it speaks TLS with the
// same files, rotated as `reloader` rereads them. Null, logged, when it
// cannot.
std::unique_ptr<HttpListener> StartHttpListener(
    const NetworkSettings& network, RestRoutes& routes,
    std::shared_ptr<inference::InferSession> engine,
    CertificateReloader* reloader) {
  // With TLS, the gRPC port's reloader gives its files, and the rotated
  // ones, to both.
  HttpListener::CertificateSource tls;
  if (reloader != nullptr) {
    tls = [reloader](uint64_t known, uint64_t* generation, TlsFiles* files) {
      return reloader->ServedSince(known, generation, files);
    };
  }
  std::string error;
  std::unique_ptr<HttpListener> listener = HttpListener::Start(
      network.http_host, network.http_port, std::move(tls), &error);
  if (!listener) {
    SERVING_LOG_ERROR << "cannot serve HTTP on " << network.http_address << ": "
                      << error;
    return nullptr;
  }
  listener->AddRoute("/metrics", [engine](const HttpRequest&) {
    std::string text = CallMetrics::Process().Render();
    std::string engine_text;
    if (engine->RenderMetrics(engine_text).ok()) text += engine_text;
    return HttpResponse{200, "text/plain; version=0.0.4; charset=utf-8",
                        std::move(text)};
  });
  routes.AddTo(*listener);
  const std::string scheme = reloader != nullptr ? "https" : "http";
  SERVING_LOG_INFO << "serving metrics at " << scheme << "://"
                   << network.http_host << ":" << listener->port()
                   << "/metrics and model metadata at " << kModelsPath
                   << "<name>"
                   << (network.open_inference
                           ? ", with the standard protocol's REST routes"
                           : "")
                   << (reloader != nullptr ? ", in TLS" : "");
  return listener;
}

double MillisecondsBetween(std::chrono::steady_clock::time_point start,
                           std::chrono::steady_clock::time_point end) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(end - start)
             .count() /
         1000000.0;
}

// Runs on whichever thread the signal interrupts; async-signal-safe only.
// Every signal writes a byte: the watcher acts on the first and exits, so a
// second signal is harmless, and once the pipe is full the write just fails.
void HandleSignal(int signal_number) {
  const int saved_errno = errno;
  const char byte = static_cast<char>(signal_number);
  const ssize_t ignored = write(signal_pipe_write_fd, &byte, 1);
  (void)ignored;
  errno = saved_errno;
}

// The name of a shutdown signal, for the log.
const char* ShutdownSignalName(char byte) {
  switch (byte) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    default:
      return nullptr;
  }
}

// Runs the session's teardown; its Status carries nothing to act on.
void ClearEnv() { Session::Instance().Clear(); }

bool CreateSignalPipe() {
  if (signal_pipe_read_fd >= 0) return true;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  if (fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) {
    close(fds[0]);
    close(fds[1]);
    return false;
  }
  signal_pipe_read_fd = fds[0];
  signal_pipe_write_fd = fds[1];
  return true;
}

// SIGINT and SIGTERM, the signals that stop the daemon.
sigset_t ShutdownSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  return signals;
}

// Blocks the shutdown signals in the calling thread and gives its previous
// mask.
sigset_t BlockShutdownSignals() {
  const sigset_t signals = ShutdownSignals();
  sigset_t previous;
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  return previous;
}

// The thread that turns the first signal into exit_requested. It ends after
// the first signal or when asked to stop, whichever comes first; the
// destructor asks and joins, so the thread ends on every way out of
// BuildAndStart.
//
// While it exists the shutdown signals are blocked in the thread that made
// it, and so in every thread that one starts afterwards (gRPC's among them),
// and unblocked only in the watcher, so the handler always runs on the
// watcher, blocked in poll(). This matters under a runtime that defers
// signal handlers to the thread's next intercepted call, as ThreadSanitizer
// does: a handler due on a thread parked in a raw futex wait (the main
// thread in exit_requested's wait) or restarted in read() would never run,
// and the daemon would not stop.
class SignalWatcher {
 public:
  SignalWatcher()
      : previous_mask_(BlockShutdownSignals()),
        thread_(&SignalWatcher::Watch) {}
  ~SignalWatcher() {
    // If the watcher already left after a signal, the byte stays unread.
    const ssize_t ignored = write(signal_pipe_write_fd, &kStopByte, 1);
    (void)ignored;
    thread_.join();
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }

  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

 private:
  static void Watch() {
    const sigset_t signals = ShutdownSignals();
    pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    for (;;) {
      // poll() first: a deferring runtime runs a handler that interrupts
      // poll() before it returns, but lets a blocked read() resume without
      // running it. EINTR and readiness alike lead to the read, which then
      // finds the handler's byte.
      pollfd readable{signal_pipe_read_fd, POLLIN, 0};
      poll(&readable, 1, -1);
      char byte = 0;
      const ssize_t count = read(signal_pipe_read_fd, &byte, 1);
      if (count < 0 && errno == EINTR) continue;
      if (count != 1 || byte == kStopByte) return;
      // Any other byte did not come from here; it is passed over.
      const char* const name = ShutdownSignalName(byte);
      if (name == nullptr) continue;
      LogWriter::PrepareForExit(kStalledLogReaderGrace);
      SERVING_LOG_INFO << "received " << name << ", stopping";
      exit_requested.set_value();
      return;
    }
  }

  const sigset_t previous_mask_;  // set before thread_ starts
  std::thread thread_;
};

bool InstallSignalHandlers() {
  struct sigaction action;
  std::memset(&action, 0, sizeof(action));
  action.sa_handler = HandleSignal;
  sigemptyset(&action.sa_mask);
  // Restart interrupted system calls, so the main thread and gRPC's threads
  // never see EINTR on account of the shutdown signal.
  action.sa_flags = SA_RESTART;
  return sigaction(SIGINT, &action, nullptr) == 0 &&
         sigaction(SIGTERM, &action, nullptr) == 0;
}

}  // namespace

Session& Session::Instance() {
  static Session instance;
  return instance;
}

Status Session::CreatDeviceSession(const std::string& device_type,
                                   uint32_t device_id) {
  CreateSessionFunction create_session = nullptr;
  const Status loaded = LoadEngineLibrary(&create_session);
  if (!loaded.ok()) return loaded;
  infer_session = create_session(device_type, device_id);
  if (!infer_session) {
    SERVING_LOG_ERROR << "Creat Session Failed";
    return Status(FAILED);
  }
  return Status(SUCCESS);
}

Status Session::Warmup(std::shared_ptr<QuarvelModel> model) {
  if (!infer_session) {
    SERVING_LOG_ERROR
        << "The CreatDeviceSession should be called, before warmup";
    return Status(FAILED);
  }
  std::lock_guard<std::mutex> lock(session_mutex);
  const std::string file_name = model->model_path + "/" + model->model_name;
  model_loaded = false;
  const auto start = std::chrono::steady_clock::now();
  const Status status = infer_session->LoadModelFromFile(file_name, model_id);
  const auto end = std::chrono::steady_clock::now();
  SERVING_LOG_INFO << "LoadModelFromFile Time Cost # "
                   << MillisecondsBetween(start, end)
                   << " ms ---------------------";
  if (!status.ok()) {
    SERVING_LOG_ERROR << "Load graph model failed, file name is " << file_name;
    return status;
  }
  model_loaded = true;
  served_model_ = model;
  description_status_ = infer_session->DescribeModel(model_id, description_);
  SERVING_LOG_INFO << "Session Warmup finished";
  return Status(SUCCESS);
}

Status Session::Predict(const qv_serving::PredictRequest& request,
                        qv_serving::PredictReply& reply) {
  // The preconditions are tested under the lock, so a Clear at shutdown can
  // neither slip in between the tests and the engine call nor run while the
  // engine is executing.
  std::lock_guard<std::mutex> lock(session_mutex);
  if (!ModelRunnable()) return Status(FAILED);
  SERVING_LOG_INFO << "run Predict";
  if (request.images_size() > 0) {
    const ServingImagesRequest images_request(request);
    const ServingRequest tensor_request(request);
    ServingReply serving_reply(reply);
    const Status status = infer_session->ExecuteModel(
        model_id, images_request, tensor_request, serving_reply);
    if (!status.ok()) {
      SERVING_LOG_ERROR << "execute model with images return failed";
      return status;
    }
  } else if (request.data_size() > 0) {
    const ServingRequest tensor_request(request);
    ServingReply serving_reply(reply);
    const Status status =
        infer_session->ExecuteModel(model_id, tensor_request, serving_reply);
    if (!status.ok()) {
      SERVING_LOG_ERROR << "execute model with datas return failed";
      return status;
    }
  }
  SERVING_LOG_INFO << "run Predict finished";
  return Status(SUCCESS);
}

Status Session::Execute(const inference::RequestBase& request,
                        const inference::ImagesRequestBase* images,
                        inference::ReplyBase& reply, bool* model_available) {
  std::lock_guard<std::mutex> lock(session_mutex);
  *model_available = ModelRunnable();
  if (!*model_available) return Status(FAILED, "the model is not loaded");
  return images != nullptr
             ? infer_session->ExecuteModel(model_id, *images, request, reply)
             : infer_session->ExecuteModel(model_id, request, reply);
}

bool Session::ModelRunnable() {
  if (!model_loaded) {
    SERVING_LOG_ERROR << "the model has not loaded";
    return false;
  }
  if (!infer_session) {
    SERVING_LOG_ERROR << "the inference session has not be initialized";
    return false;
  }
  return true;
}

Status Session::Clear() {
  // Waits for a Predict in progress; the ones after it find no session.
  std::lock_guard<std::mutex> lock(session_mutex);
  if (infer_session) {
    infer_session->ReleaseModel(model_id);
    infer_session->ReleaseDevice();
    infer_session.reset();
  }
  return Status(SUCCESS);
}

grpc::Status ToGrpcStatus(const Status& status) {
  switch (status.code()) {
    case SUCCESS:
      return grpc::Status::OK;
    case INVALID_INPUTS:
      return grpc::Status(
          grpc::StatusCode::INVALID_ARGUMENT,
          status.message().empty()
              ? "The Predict Inputs do not match the Model Request!"
              : status.message());
    default:
      // FAILED and any unknown code: the code alone tells the client.
      return grpc::Status(grpc::StatusCode::CANCELLED, "");
  }
}

QVServiceImpl::QVServiceImpl(const CallFloodGuard* flood_guard)
    : abandoned_calls_(flood_guard) {
  // The names qv_service.proto gives the methods.
  AddMethod(ExactParseMethod("/qv_serving.QVService/Predict", this,
                             &QVServiceImpl::Predict));
  AddMethod(ExactParseMethod("/qv_serving.QVService/Test", this,
                             &QVServiceImpl::Test));
}

grpc::Status QVServiceImpl::Predict(grpc::ServerContext* context,
                                    const qv_serving::PredictRequest* request,
                                    qv_serving::PredictReply* reply) {
  // Nobody waits for the answer of a cancelled call: running the model for
  // it would only delay the calls behind it. Streams opened and reset at
  // once arrive here cancelled already, by the thousand.
  if (abandoned_calls_.ClientGone(*context)) return grpc::Status::CANCELLED;
  std::lock_guard<HandoffMutex> lock(predict_mutex);
  if (abandoned_calls_.ClientGone(*context)) return grpc::Status::CANCELLED;
  // The clock starts after the lock, so a call's time excludes its wait.
  const auto start = std::chrono::steady_clock::now();
  const Status status = Session::Instance().Predict(*request, *reply);
  const auto end = std::chrono::steady_clock::now();
  abandoned_calls_.RecordPrediction(end - start);
  SERVING_LOG_INFO << "Predict Time Cost # " << MillisecondsBetween(start, end)
                   << " ms ---------------------";
  grpc::Status grpc_status = ToGrpcStatus(status);
  CallMetrics::Process().Record(CallProtocol::kQv, grpc_status.error_code());
  if (grpc_status.ok()) {
    SERVING_LOG_INFO << "Finish call service Eval";
  }
  return grpc_status;
}

grpc::Status QVServiceImpl::Test(grpc::ServerContext* /*context*/,
                                 const qv_serving::PredictRequest* /*request*/,
                                 qv_serving::PredictReply* /*reply*/) {
  SERVING_LOG_INFO << "TestService call";
  return grpc::Status::OK;
}

Status Server::BuildAndStart() {
  // The handlers come first, so that a signal during start-up is kept and
  // acted on once the server is up. The watcher is the first local and so
  // the last to go. It starts after the handlers are in place: it unblocks
  // the shutdown signals, and one that was held back since the process
  // started (or sent in between) then reaches HandleSignal, not the default
  // action.
  if (!CreateSignalPipe()) {
    SERVING_LOG_ERROR << "creating the signal pipe failed: "
                      << std::strerror(errno);
    ClearEnv();
    return Status(FAILED);
  }
  if (!InstallSignalHandlers()) {
    SERVING_LOG_ERROR << "installing the signal handlers failed: "
                      << std::strerror(errno);
    ClearEnv();
    return Status(FAILED);
  }
  SignalWatcher signal_watcher;

  const std::shared_ptr<Arguments> arguments = Options::Instance().arguments();
  NetworkSettings network;
  Status status = ReadNetworkSettings(&network);
  if (!status.ok()) {
    ClearEnv();
    return status;
  }
  RaiseOpenFileLimit();
  const std::string server_address =
      HostPort(network.listen_host, arguments->port);
  const std::string model_path = arguments->model_path;
  const std::string model_name = arguments->model_name;
  const std::string device_type = arguments->device_type;
  const uint32_t device_id = static_cast<uint32_t>(arguments->device_id);

  status = Session::Instance().CreatDeviceSession(device_type, device_id);
  if (!status.ok()) {
    SERVING_LOG_ERROR << "creat session failed";
    ClearEnv();
    return status;
  }

  VersionController version_controller(model_path, model_name);
  status = version_controller.Run();
  if (!status.ok()) {
    SERVING_LOG_ERROR << "load model failed";
    ClearEnv();
    return status;
  }

  std::shared_ptr<grpc::ServerCredentials> credentials;
  CertificateReloader* certificate_reloader = nullptr;
  status = MakeServerCredentials(network, &credentials, &certificate_reloader);
  if (!status.ok()) {
    ClearEnv();
    return status;
  }

  ConnectionRegistry connections;
  CallFloodGuard flood_guard(&connections);
  QVServiceImpl service(&flood_guard);
  ServiceCallCounter service_calls(qv_serving::QVService::service_full_name());
  // Null unless QUARVEL_OPEN_INFERENCE=on or an HTTP address is set.
  std::unique_ptr<InferenceServiceImpl> inference_service;
  ServiceCallCounter inference_calls(
      ::inference::GRPCInferenceService::service_full_name());
  // The HTTP listener's REST routes answer through the same service, so
  // that both protocols' readiness is one flag; with open inference off the
  // listener serves the model metadata alone, and gRPC none of it.
  std::unique_ptr<RestRoutes> rest_routes;
  if (network.open_inference || network.http()) {
    inference_service = std::make_unique<InferenceServiceImpl>(
        service.prediction_lock(), service.abandoned_calls());
    rest_routes = std::make_unique<RestRoutes>(*inference_service,
                                               network.open_inference);
  }
  if (network.open_inference) {
    if (!Session::Instance().description_status().ok()) {
      SERVING_LOG_WARNING << "ModelInfer refuses every call: "
                          << Session::Instance().description_status().message();
    }
  }
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  std::unique_ptr<grpc::ServerBuilderOption> reuseport_option =
      grpc::MakeChannelArgumentOption("grpc.so_reuseport", 0);
  grpc::ServerBuilder builder;
  builder.SetOption(std::move(reuseport_option));
  builder.SetMaxReceiveMessageSize(2147483647);
  builder.SetSyncServerOption(
      grpc::ServerBuilder::SyncServerOption::MAX_POLLERS,
      kMaxWaitingServerThreads);
  // Compressed requests are refused (UNIMPLEMENTED) before anything is
  // inflated: a few megabytes of gzip would otherwise become gigabytes in
  // the daemon. Tensors and encoded images gain little from compression.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  SetConnectionLimits(builder);
  // The daemon accepts its connections itself (see ConnectionListener) and
  // hands them to the server, which speaks `credentials` on them.
  std::string listen_error;
  std::unique_ptr<ConnectionListener> listener = ConnectionListener::Listen(
      network.listen_host, arguments->port, &listen_error);
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor =
      builder.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::
              FROM_FD,
          credentials);
  std::vector<
      std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>>
      interceptors;
  interceptors.push_back(service_calls.MakeInterceptorFactory());
  std::vector<std::string> guarded_services = {
      qv_serving::QVService::service_full_name(),
      "grpc.reflection.v1alpha.ServerReflection"};
  if (network.open_inference) {
    guarded_services.push_back(
        ::inference::GRPCInferenceService::service_full_name());
    interceptors.push_back(inference_calls.MakeInterceptorFactory());
  }
  interceptors.push_back(
      flood_guard.MakeInterceptorFactory(std::move(guarded_services)));
  builder.experimental().SetInterceptorCreators(std::move(interceptors));
  builder.RegisterService(&service);
  if (network.open_inference) {
    builder.RegisterService(inference_service.get());
  }
  std::unique_ptr<grpc::Server> server =
      listener ? builder.BuildAndStart() : nullptr;
  if (!server) {
    if (!listener) {
      SERVING_LOG_ERROR << "listening on " << server_address
                        << " failed: " << listen_error;
    }
    SERVING_LOG_ERROR << "The serving server create failed";
    ClearEnv();
    return Status(FAILED);
  }
  listener->Start(std::move(acceptor), &connections);
  // Last of the ways in, once the gRPC server serves; destroyed before the
  // routes and services it calls.
  std::unique_ptr<HttpListener> http_listener;
  if (network.http()) {
    http_listener = StartHttpListener(network, *rest_routes,
                                      Session::Instance().engine_session(),
                                      certificate_reloader);
    if (!http_listener) {
      server->Shutdown(std::chrono::system_clock::now());
      ClearEnv();
      return Status(FAILED);
    }
  }
  // The overall status ("") is SERVING from the start, and ServerReady
  // says so from the first call on; the named services are marked once
  // they can answer. REST's readiness is the same as gRPC's.
  if (inference_service) inference_service->SetReady(true);
  server->GetHealthCheckService()->SetServingStatus(
      qv_serving::QVService::service_full_name(), true);
  if (network.open_inference) {
    server->GetHealthCheckService()->SetServingStatus(
        ::inference::GRPCInferenceService::service_full_name(), true);
  }

  std::thread waiter([&server] { server->Wait(); });
  SERVING_LOG_INFO << "QV Serving listening on " << server_address;
  NotifyReady();

  exit_requested.get_future().wait();
  NotifyStopping();

  // From here on health checks answer NOT_SERVING for every service and
  // ServerReady false (that one first, so that no client sees it ready
  // once health is down), while calls already in progress may finish.
  if (inference_service) inference_service->SetReady(false);
  server->GetHealthCheckService()->Shutdown();
  ClearEnv();
  // No new connections; calls on the open ones are still taken, and
  // answered CANCELLED by the cleared session.
  listener->Stop();
  // Calls answered by now send their replies; streams that only watch
  // would hold a shutdown without deadline for as long as their clients
  // like, so the server's shutdown gets one.
  const auto grace_end = std::chrono::steady_clock::now() + kReplyGrace;
  if (!service_calls.WaitForNone(grace_end) ||
      !inference_calls.WaitForNone(grace_end)) {
    SERVING_LOG_WARNING << "calls still sending their replies after "
                        << kReplyGrace.count() << " s are cancelled";
  }
  server->Shutdown(std::chrono::system_clock::now() + kShutdownDeadline);
  waiter.join();
  // REST calls answered by now have sent their replies, or go with their
  // connections.
  http_listener.reset();
  return Status(SUCCESS);
}

}  // namespace serving
}  // namespace quarvel
