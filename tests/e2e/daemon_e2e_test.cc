// The daemon binary itself, run as a child process over the fake engine and
// called by a real gRPC client on 127.0.0.1: the protocol as a client sees
// it, health and reflection, signals, start-up failures and the shutdown
// while calls are in flight.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "health.grpc.pb.h"
#include "qv_service.grpc.pb.h"
#include "reflection.grpc.pb.h"
#include "test_support.h"
#include "tests/support/protocol_builders.h"
#include "tests/support/stderr_capture.h"

namespace quarvel {
namespace serving {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using qv_serving::PredictReply;
using qv_serving::PredictRequest;
using testutil::AppearInOrder;
using testutil::CountOccurrences;
using testutil::DaemonProcess;
using testutil::MakeTensor;
using testutil::LoggedMilliseconds;

// The protobuf name, package and service joined by a dot. Health checks and reflection both look
// the service up by this string, so it has to change together with the package or service name in
// the proto.
constexpr char kServiceName[] = "qv_serving.QVService";

// Generous: a call normally takes milliseconds, but CI may be a loaded
// 2-core machine.
constexpr std::chrono::seconds kCallDeadline{60};

// A gRPC client context belongs to one call, so each call takes a new one from here. It comes back
// through a pointer because ClientContext can be neither copied nor moved. The deadline is a point
// in time fixed now, so time spent before the call starts counts against it.
std::unique_ptr<grpc::ClientContext> ContextWithDeadline() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  return context;
}

// Two tensors that differ in type, shape and content, so a reply that swaps, drops or retypes one
// of them fails ExpectEcho.
PredictRequest EchoRequest() {
  PredictRequest request;
  // Six floats of four bytes for the shape {2, 3}, 24 bytes in all; shape and byte count have to
  // be changed together.
  std::string floats(4 * 6, '\0');
  // Gives the bytes differing values, wrapping at 256: byte 6 is 222 and byte 7 is 259 - 256 = 3.
  // The values need not be meaningful floats, as they are compared as bytes.
  for (size_t i = 0; i < floats.size(); ++i)
    floats[i] = static_cast<char>(i * 37);
  *request.add_data() = MakeTensor(qv_serving::QV_FLOAT32, {2, 3}, floats);
  *request.add_data() = MakeTensor(qv_serving::QV_INT64, {1},
                                   std::string("\xff\0\0\0\0\0\0\x80", 8));
  return request;
}

// Compares the serialized form of each tensor, which covers type, shape and data in one check. The
// count is asserted first because result(i) must not be called past the end of a shorter reply.
void ExpectEcho(const PredictRequest& request, const PredictReply& reply) {
  ASSERT_EQ(reply.result_size(), request.data_size());
  for (int i = 0; i < request.data_size(); ++i) {
    EXPECT_EQ(reply.result(i).SerializeAsString(),
              request.data(i).SerializeAsString())
        << "output " << i;
  }
}

// The first match of `pattern` in `text`, empty when there is none.
std::smatch FirstMatch(const std::string& text, const std::string& pattern) {
  // The match holds iterators into text, not copies, so the string passed in must outlive the
  // result; don't pass a temporary and use the match later. The regex itself may go.
  std::smatch match;
  std::regex_search(text, match, std::regex(pattern));
  return match;
}

// A daemon serving a temporary model repository on a free port, and the
// client side of its port.
class DaemonE2eTest : public ::testing::Test {
 protected:
  DaemonE2eTest() {
    model_path_ = testutil::WriteFakeModel(repository_, "resnet", "3");
  }

  // The model arguments, without the port.
  std::vector<std::string> ModelArguments() const {
    return testutil::ModelArguments("resnet", model_path_);
  }
  // For a daemon started by the test itself, on port_.
  std::vector<std::string> ServingArguments() const {
    std::vector<std::string> arguments = ModelArguments();
    arguments.insert(arguments.begin(), "--port=" + std::to_string(port_));
    return arguments;
  }

  // Starts the daemon on a free port, waits for its listening line and
  // connects a client.
  void StartServing(const std::vector<std::string>& environment = {}) {
    ASSERT_TRUE(testutil::StartListening(ModelArguments(), environment,
                                         &daemon_, &port_));
    grpc::ChannelArguments channel_arguments;
    channel_arguments.SetMaxReceiveMessageSize(-1);
    channel_ = grpc::CreateCustomChannel(
        Address(), grpc::InsecureChannelCredentials(), channel_arguments);
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() +
                                           kCallDeadline));
    stub_ = qv_serving::QVService::NewStub(channel_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string ListeningLine() const { return testutil::ListeningLine(port_); }

  // The temporary context lives until the end of the full expression, which is long enough because
  // this stub call blocks until the answer is in.
  grpc::Status Predict(const PredictRequest& request, PredictReply* reply) {
    return stub_->Predict(ContextWithDeadline().get(), request, reply);
  }

  // Runs the blocking Predict on a thread of its own. The request is copied, but reply is kept as
  // a pointer and must outlive the call. Declare the future after the reply: its destructor waits
  // for the call, so an early return from a test cannot leave the thread writing to a dead reply.
  std::future<grpc::Status> PredictLater(const PredictRequest& request,
                                         PredictReply* reply) {
    return std::async(std::launch::async, [this, request, reply] {
      return Predict(request, reply);
    });
  }

  // The health status of service, or UNKNOWN when the call itself failed
  // with UNAVAILABLE (the server going away).
  HealthCheckResponse::ServingStatus Health(const std::string& service) {
    auto health = grpc::health::v1::Health::NewStub(channel_);
    HealthCheckRequest request;
    request.set_service(service);
    HealthCheckResponse response;
    const grpc::Status status =
        health->Check(ContextWithDeadline().get(), request, &response);
    // Told apart from a real answer so that a server already going away does not count as a test
    // failure by itself. Other errors are reported below, and the unset response then also yields
    // UNKNOWN.
    if (status.error_code() == grpc::StatusCode::UNAVAILABLE) {
      return HealthCheckResponse::UNKNOWN;
    }
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.status();
  }

  // Declared first and so destroyed last: the daemon object is gone before the directory it serves
  // from.
  testutil::TempDirectory repository_;
  std::string model_path_;
  int port_ = 0;
  // Set by StartServing, and replaced when a test calls it again. Tests that act during start-up,
  // or expect it to fail, use a local DaemonProcess and leave this null.
  std::unique_ptr<DaemonProcess> daemon_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<qv_serving::QVService::Stub> stub_;
};

TEST_F(DaemonE2eTest, ServesPredictAndTestThenStopsOnSigterm) {
  StartServing();
  const PredictRequest request = EchoRequest();
  PredictReply reply;
  const grpc::Status status = Predict(request, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ExpectEcho(request, reply);

  // Test succeeds with the same inputs but returns no outputs, so it does not run as a second
  // Predict.
  PredictReply test_reply;
  const grpc::Status test_status =
      stub_->Test(ContextWithDeadline().get(), request, &test_reply);
  EXPECT_TRUE(test_status.ok());
  EXPECT_EQ(test_reply.result_size(), 0);

  // A request without tensors is valid: it succeeds with zero outputs.
  PredictReply empty_reply;
  EXPECT_TRUE(Predict(PredictRequest(), &empty_reply).ok());
  EXPECT_EQ(empty_reply.result_size(), 0);

  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  EXPECT_TRUE(daemon_->ExitsWithZero());
  const std::string output = daemon_->Output();
  // The list follows one whole life: load, warm-up, listening, the calls, then the teardown, where
  // the model is released before the device and the session object goes last.
  EXPECT_TRUE(AppearInOrder(
      output, {"LoadModelFromFile " + model_path_ + "/resnet",
               "Session Warmup finished", ListeningLine(), "run Predict",
               "Predict Time Cost # ", "Finish call service Eval",
               "TestService call", "fake engine: ReleaseModel 1",
               "fake engine: ReleaseDevice", "fake engine: ~InferSession"}));
  // Two for the two Predict calls, the echo and the empty one; the Test call does not log this
  // line.
  EXPECT_EQ(CountOccurrences(output, "Finish call service Eval"), 2u);
}

TEST_F(DaemonE2eTest, SigintStopsAnIdleDaemon) {
  StartServing();
  ASSERT_TRUE(daemon_->SendSignal(SIGINT));
  EXPECT_TRUE(daemon_->ExitsWithZero());
  EXPECT_EQ(CountOccurrences(daemon_->Output(), "fake engine: ReleaseDevice"),
            1u);
}

// The fake engine takes its behaviour from the environment at start-up, so each case runs a daemon
// of its own.
TEST_F(DaemonE2eTest, FailuresReachTheClientAsStatusCodes) {
  struct FailureCase {
    // The part before the colon picks the outcome and the rest is the engine's message. An
    // "invalid" message reaches the client, or a fixed text when there is none; a "failed" one is
    // withheld, so "device on fire" arrives as an empty message.
    const char* execute;  // QUARVEL_FAKE_EXECUTE
    bool with_images;
    grpc::StatusCode expected_code;
    const char* expected_message;
  };
  const std::vector<FailureCase> cases = {
      {"invalid:input 0 wants 3 channels", false,
       grpc::StatusCode::INVALID_ARGUMENT, "input 0 wants 3 channels"},
      {"invalid", false, grpc::StatusCode::INVALID_ARGUMENT,
       "The Predict Inputs do not match the Model Request!"},
      {"failed:device on fire", false, grpc::StatusCode::CANCELLED, ""},
      {"default-images", true, grpc::StatusCode::CANCELLED, ""},
  };
  for (const FailureCase& failure : cases) {
    SCOPED_TRACE(failure.execute);
    StartServing({std::string("QUARVEL_FAKE_EXECUTE=") + failure.execute});
    PredictRequest request = EchoRequest();
    // One images entry holding one image, which the "default-images" case needs to get its
    // failure.
    if (failure.with_images) request.add_images()->add_images("jpeg");
    PredictReply reply;
    const grpc::Status status = Predict(request, &reply);
    EXPECT_EQ(status.error_code(), failure.expected_code);
    EXPECT_EQ(status.error_message(), failure.expected_message);
    EXPECT_EQ(reply.result_size(), 0);
    ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
    EXPECT_TRUE(daemon_->ExitsWithZero());
    const std::string output = daemon_->Output();
    // The time is logged once for a failed call too, whereas the finish line below is kept for
    // calls that succeed.
    EXPECT_EQ(LoggedMilliseconds(output, "Predict Time Cost ").size(), 1u);
    EXPECT_EQ(CountOccurrences(output, "Finish call service Eval"), 0u);
  }
}

TEST_F(DaemonE2eTest, AcceptsRequestsBeyondTheDefaultFourMebibytes) {
  StartServing();
  PredictRequest request;
  // 8 << 20 is 8 MiB, twice gRPC's default receive limit. The reply echoes it, so both directions
  // are tested.
  std::string bytes(8 << 20, '\0');
  // Marks the first byte of each 4096-byte block with the block number: offset 8192 gets 2.
  // Numbers wrap after 256 blocks, or 1 MiB. With zeros alone, blocks that changed places would go
  // unnoticed.
  for (size_t i = 0; i < bytes.size(); i += 4096)
    bytes[i] = static_cast<char>(i >> 12);
  *request.add_data() = MakeTensor(qv_serving::QV_UINT8,
                                   {static_cast<int64_t>(bytes.size())}, bytes);
  PredictReply reply;
  const grpc::Status status = Predict(request, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ExpectEcho(request, reply);
}

TEST_F(DaemonE2eTest, OffersHealthAndReflection) {
  StartServing();
  // The empty name asks about the server as a whole, the next line about the one service; the two
  // are set separately in the health protocol.
  EXPECT_EQ(Health(""), HealthCheckResponse::SERVING);
  EXPECT_EQ(Health(kServiceName), HealthCheckResponse::SERVING);

  using grpc::reflection::v1alpha::ServerReflection;
  using grpc::reflection::v1alpha::ServerReflectionRequest;
  using grpc::reflection::v1alpha::ServerReflectionResponse;
  // Both questions below go over one bidirectional stream, in strict turns of one write and one
  // read, so each response belongs to the request just sent.
  auto reflection = ServerReflection::NewStub(channel_);
  auto context = ContextWithDeadline();
  auto stream = reflection->ServerReflectionInfo(context.get());
  ServerReflectionRequest list_request;
  list_request.set_list_services("*");
  ASSERT_TRUE(stream->Write(list_request));
  ServerReflectionResponse list_response;
  ASSERT_TRUE(stream->Read(&list_response));
  std::vector<std::string> services;
  for (const auto& service : list_response.list_services_response().service()) {
    services.push_back(service.name());
  }
  EXPECT_THAT(services, ::testing::Contains(kServiceName));
  EXPECT_THAT(services,
              ::testing::Contains("grpc.reflection.v1alpha.ServerReflection"));

  // The protocol itself comes with it: a client can learn both methods.
  ServerReflectionRequest file_request;
  file_request.set_file_containing_symbol(kServiceName);
  ASSERT_TRUE(stream->Write(file_request));
  ServerReflectionResponse file_response;
  ASSERT_TRUE(stream->Read(&file_response));
  // A reflection reply can carry imported files along with the one asked for, so giving the proto
  // an import may change this count.
  ASSERT_EQ(
      file_response.file_descriptor_response().file_descriptor_proto_size(), 1)
      << file_response.DebugString();
  // The descriptor travels as serialized bytes inside the response and needs a parse of its own.
  google::protobuf::FileDescriptorProto file;
  ASSERT_TRUE(file.ParseFromString(
      file_response.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.package(), "qv_serving");
  ASSERT_EQ(file.service_size(), 1);
  // Methods come in the order of the proto, so reordering them there breaks the index-based checks
  // below. The leading dot in the input type marks a fully qualified name.
  ASSERT_EQ(file.service(0).method_size(), 2);
  EXPECT_EQ(file.service(0).method(0).name(), "Predict");
  EXPECT_EQ(file.service(0).method(0).input_type(),
            ".qv_serving.PredictRequest");
  EXPECT_EQ(file.service(0).method(1).name(), "Test");
  // Closing the client's side tells the server that no more questions follow, so it can end the
  // stream; Finish waits for that end.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(DaemonE2eTest, TestIsAnsweredWhileAPredictionRuns) {
  StartServing({"QUARVEL_FAKE_EXECUTE=sleep:5000"});
  PredictReply reply;
  std::future<grpc::Status> prediction = PredictLater(EchoRequest(), &reply);
  // Without this wait Test might be answered before the prediction reached the engine, and the
  // test would show nothing about the two running side by side.
  ASSERT_TRUE(daemon_->WaitForOutput("fake engine: ExecuteModel begin"));
  PredictReply test_reply;
  EXPECT_TRUE(
      stub_->Test(ContextWithDeadline().get(), EchoRequest(), &test_reply)
          .ok());
  // A wait of zero seconds just polls. A timeout here means the 5-second prediction is still
  // running although Test has already been answered.
  EXPECT_EQ(prediction.wait_for(std::chrono::seconds(0)),
            std::future_status::timeout)
      << "Test was answered only after the prediction";
  EXPECT_TRUE(prediction.get().ok());
  ASSERT_TRUE(daemon_->WaitForOutput("ExecuteModel end"));
  EXPECT_TRUE(AppearInOrder(
      daemon_->Output(),
      {"ExecuteModel begin", "TestService call", "ExecuteModel end"}));
}

// Either call may reach the engine first; the checks hold for both orders because the two requests
// are identical.
TEST_F(DaemonE2eTest, PredictionsSentTogetherRunOneAfterTheOther) {
  StartServing({"QUARVEL_FAKE_EXECUTE=sleep:1500"});
  PredictReply first_reply;
  PredictReply second_reply;
  std::future<grpc::Status> first = PredictLater(EchoRequest(), &first_reply);
  std::future<grpc::Status> second = PredictLater(EchoRequest(), &second_reply);
  EXPECT_TRUE(first.get().ok());
  EXPECT_TRUE(second.get().ok());
  ExpectEcho(EchoRequest(), first_reply);
  ExpectEcho(EchoRequest(), second_reply);
  // The replies can overtake the daemon's last log lines on their way here.
  ASSERT_TRUE(daemon_->WaitForOutput("Predict Time Cost ", 2));
  const std::string output = daemon_->Output();
  // Overlapping runs would log begin, begin, end, end, where no begin follows the first end, and
  // the sequence would not be found.
  EXPECT_TRUE(
      AppearInOrder(output, {"ExecuteModel begin", "ExecuteModel end",
                             "ExecuteModel begin", "ExecuteModel end"}));
  // Each time covers one engine call, not the wait for the other, which
  // would bring the second to 3000 ms; the margin is for a loaded machine.
  const std::vector<double> times =
      LoggedMilliseconds(output, "Predict Time Cost ");
  ASSERT_EQ(times.size(), 2u) << output;
  for (double time : times) {
    EXPECT_GE(time, 1500.0);
    EXPECT_LT(time, 2800.0);
  }
}

// gRPC's default keeps so few threads waiting that calls sent one after
// another kept landing on new threads (15 to 25 for 1,000 calls), each
// starting cold. A client that sends each call from the callback of the one
// before, as load generators do, shows it: the next call arrives while the
// thread of the last one is still finishing it. The thread ids in the
// records tell which threads ran the calls.
TEST_F(DaemonE2eTest, CallsOneAfterAnotherRunOnAFewThreads) {
  StartServing();
  constexpr int kCalls = 1000;
  // Holds the state of the one call in flight. Send runs first on the test's thread and then on
  // gRPC's callback threads, but a new call starts only from the callback of the last, so the
  // fields are not used by two calls at once and need no lock.
  struct Chain {
    qv_serving::QVService::Stub* stub = nullptr;
    PredictRequest request = EchoRequest();
    std::unique_ptr<grpc::ClientContext> context;
    PredictReply reply;
    int sent = 0;
    int failed = 0;
    std::promise<void> all_answered;

    void Send() {
      // Drops the context of the previous call, which is allowed because that call has completed
      // by the time its callback gets here.
      context = ContextWithDeadline();
      reply.Clear();
      ++sent;
      stub->async()->Predict(context.get(), &request, &reply,
                             [this](grpc::Status status) {
                               if (!status.ok()) ++failed;
                               // sent already includes the call just answered: after the 999th
                               // answer one more is sent, and after the 1000th the promise is
                               // fulfilled, exactly once. A failed call is counted and the chain
                               // goes on.
                               if (sent < kCalls) {
                                 Send();
                               } else {
                                 all_answered.set_value();
                               }
                             });
    }
  } chain;
  chain.stub = stub_.get();
  chain.Send();
  // One minute for the whole chain, not for each call. Waiting on the promise also makes it valid
  // to read failed from this thread afterwards.
  ASSERT_EQ(chain.all_answered.get_future().wait_for(kCallDeadline),
            std::future_status::ready);
  EXPECT_EQ(chain.failed, 0);

  // The daemon is stopped before its output is read so that the records of the last calls are in
  // it.
  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  EXPECT_TRUE(daemon_->ExitsWithZero());
  const std::string output = daemon_->Output();
  // Captures the second number after the level, the thread id, from the text layout of the log
  // records.
  const std::regex record(R"(INFO \d+ (\d+) \S+ Predict\] Predict Time Cost)");
  std::set<std::string> threads;
  int calls = 0;
  // The iterator refers to both output and record, so both must be named objects that outlive the
  // loop.
  for (auto it = std::sregex_iterator(output.begin(), output.end(), record);
       it != std::sregex_iterator(); ++it) {
    threads.insert((*it)[1]);
    ++calls;
  }
  // Guards the thread check: if the record layout changed and nothing matched, the set would be
  // empty and the limit below would pass without proof.
  EXPECT_EQ(calls, kCalls);
  EXPECT_LE(threads.size(), 8u);
}

// A prediction in the engine when SIGTERM arrives finishes, and is answered,
// before the session is cleared.
TEST_F(DaemonE2eTest, PredictionInFlightAtSigtermFinishesFirst) {
  StartServing({"QUARVEL_FAKE_EXECUTE=sleep:2000"});
  const PredictRequest request = EchoRequest();
  PredictReply reply;
  std::future<grpc::Status> prediction = PredictLater(request, &reply);
  // The signal has to arrive while the engine is working; sent earlier, it could find the daemon
  // idle and the prediction might be turned away.
  ASSERT_TRUE(daemon_->WaitForOutput("fake engine: ExecuteModel begin"));
  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  const grpc::Status status = prediction.get();
  EXPECT_TRUE(status.ok()) << status.error_message();
  ExpectEcho(request, reply);
  EXPECT_TRUE(daemon_->ExitsWithZero());
  EXPECT_TRUE(AppearInOrder(
      daemon_->Output(),
      {"fake engine: ExecuteModel begin", "fake engine: ExecuteModel end",
       "run Predict finished", "fake engine: ReleaseModel 1",
       "fake engine: ReleaseDevice"}));
}

// While the session is being cleared (the fake's ReleaseModel takes 8 s)
// the server still accepts calls: health says NOT_SERVING, a prediction is
// answered CANCELLED, and further signals change nothing.
TEST_F(DaemonE2eTest, DuringTheClearingHealthIsDownAndPredictIsCancelled) {
  StartServing({"QUARVEL_FAKE_RELEASE_MODEL=slow:8000"});
  EXPECT_EQ(Health(kServiceName), HealthCheckResponse::SERVING);
  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  // This line marks the start of the 8-second clearing. The health checks below have to be
  // answered within that time to prove their point.
  ASSERT_TRUE(daemon_->WaitForOutput("fake engine: ReleaseModel 1"));

  EXPECT_EQ(Health(""), HealthCheckResponse::NOT_SERVING);
  EXPECT_EQ(Health(kServiceName), HealthCheckResponse::NOT_SERVING);
  PredictReply reply;
  // Blocks until the clearing is over, so the call deadline must stay well above the 8 seconds of
  // the slow release.
  const grpc::Status status = Predict(EchoRequest(), &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::CANCELLED)
      << status.error_message();
  EXPECT_EQ(status.error_message(), "");

  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  ASSERT_TRUE(daemon_->SendSignal(SIGINT));
  EXPECT_TRUE(daemon_->ExitsWithZero());
  const std::string output = daemon_->Output();
  // The count matches the line for whatever model id, so one means that the later signals did not
  // start a second clearing.
  EXPECT_EQ(CountOccurrences(output, "fake engine: ReleaseModel"), 1u);
  EXPECT_EQ(CountOccurrences(output, "fake engine: ReleaseDevice"), 1u);
  // The call waited for the clearing to end, then found no session.
  EXPECT_TRUE(
      AppearInOrder(output, {"fake engine: ReleaseDevice",
                             "the inference session has not be initialized",
                             "Predict Time Cost # "}));
}

// A signal during start-up does not cut it short: the model finishes
// loading, the server starts and says so, and then shuts down at once.
TEST_F(DaemonE2eTest, SigintDuringModelLoadStartsThenStops) {
  // StartServing cannot be used here, as it returns only once the daemon listens. The port is set
  // by hand because ServingArguments and ListeningLine read it.
  port_ = testutil::PickFreePort();
  DaemonProcess daemon(ServingArguments(), {"QUARVEL_FAKE_LOAD=slow:3000"});
  // Places the signal inside the 3-second load, which has begun but not ended when this line
  // appears.
  ASSERT_TRUE(daemon.WaitForOutput("fake engine: LoadModelFromFile"));
  ASSERT_TRUE(daemon.SendSignal(SIGINT));
  EXPECT_TRUE(daemon.ExitsWithZero());
  const std::string output = daemon.Output();
  EXPECT_TRUE(AppearInOrder(
      output, {"LoadModelFromFile Time Cost # ", "Session Warmup finished",
               ListeningLine(), "fake engine: ReleaseModel 1",
               "fake engine: ReleaseDevice"}));
  const std::vector<double> load_times =
      LoggedMilliseconds(output, "LoadModelFromFile Time Cost ");
  ASSERT_EQ(load_times.size(), 1u);
  // The full 3000 ms show that the signal did not cut the load short.
  EXPECT_GE(load_times[0], 3000.0);
}

TEST_F(DaemonE2eTest, BusyPortEndsStartUpAndClearsTheSession) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  port_ = ntohs(address.sin_port);

  DaemonProcess daemon(ServingArguments());
  EXPECT_TRUE(daemon.ExitsWith(1));
  close(listener);
  const std::string output = daemon.Output();
  // The reason comes as an error record of its own, right before the line
  // that says the server was not created.
  const std::smatch reason =
      FirstMatch(output, " ERROR .*Address already in use\n");
  ASSERT_FALSE(reason.empty()) << output;
  EXPECT_TRUE(AppearInOrder(
      output.substr(reason.position()),
      {"The serving server create failed", "fake engine: ReleaseModel 1",
       "fake engine: ReleaseDevice"}))
      << output;
  EXPECT_TRUE(AppearInOrder(
      output, {"Session Warmup finished", "Address already in use"}));
  EXPECT_EQ(CountOccurrences(output, "QV Serving listening on"), 0u);
}

// gRPC's own messages (here its start-up notes, which GRPC_VERBOSITY=DEBUG
// asks for) arrive as records of the serving submodule, in the layout the
// daemon was told to use and under its threshold, never in gRPC's format.
TEST_F(DaemonE2eTest, GrpcMessagesArriveAsRecordsInTheChosenLayout) {
  const struct {
    const char* name;
    std::vector<std::string> environment;
    std::string grpc_record;  // a pattern; empty: none may appear
  } cases[] = {
      {"text",
       {"QUARVEL_LOG_FORMAT=text"},
       R"(\n[-0-9T:.]+Z INFO [0-9]+ [0-9]+ [^ ]+\.cc:[0-9]+ grpc\] )"
       R"(Using polling engine: [^\n]+\n)"},
      {"json",
       {"QUARVEL_LOG_FORMAT=json"},
       R"(\n\{"time":"[^"]+","level":"INFO",[^\n]*)"
       R"("function":"grpc","submodule":"serving",)"
       R"("message":"Using polling engine: [^"]+"\}\n)"},
      {"below the threshold", {"QUARVEL_LOG_LEVEL=warning"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case is const, so its environment is copied before the gRPC setting is added.
    std::vector<std::string> environment = c.environment;
    environment.push_back("GRPC_VERBOSITY=DEBUG");
    port_ = testutil::PickFreePort();
    DaemonProcess daemon(ServingArguments(), environment);
    // A signal during start-up lets it finish, gRPC's notes included.
    ASSERT_TRUE(daemon.WaitForOutput("fake engine: LoadModelFromFile"));
    // Sent while the model loads, so the daemon goes through its whole start-up and then stops
    // without a further signal.
    ASSERT_TRUE(daemon.SendSignal(SIGTERM));
    EXPECT_TRUE(daemon.ExitsWithZero());
    const std::string output = daemon.Output();
    // An empty pattern cannot go through FirstMatch, since an empty regex matches at the start of
    // any text; the absence is checked by counting instead.
    if (c.grpc_record.empty()) {
      EXPECT_EQ(CountOccurrences(output, "Using polling engine"), 0u) << output;
    } else {
      EXPECT_FALSE(FirstMatch(output, c.grpc_record).empty()) << output;
    }
    // gRPC's own layout starts with its severity letter and the date.
    EXPECT_TRUE(FirstMatch(output, "\n[DIE][0-9]{4} ").empty()) << output;
  }
}

TEST_F(DaemonE2eTest, StartUpFailuresLogTheirLinesAndOpenNoPort) {
  struct StartUpCase {
    const char* name;
    std::vector<std::string> environment;
    bool model_path_missing;
    std::vector<std::string> expected_lines;
    std::vector<std::string> absent_lines;
  };
  const std::vector<StartUpCase> cases = {
      {"device session not opened",
       {"QUARVEL_FAKE_CREATE=fail"},
       false,
       {"Creat Session Failed", "creat session failed"},
       {"init quarvel model", "LoadModelFromFile", "ReleaseDevice"}},
      {"model path missing",
       {},
       true,
       {"Model Path Not Exist!",
        "the model path " + repository_.path() +
            "/models/none/1 cannot be found: No such file or directory",
        "load model failed", "fake engine: ReleaseModel 0",
        "fake engine: ReleaseDevice"},
       {"init quarvel model", "LoadModelFromFile"}},
      {"model not loaded",
       {"QUARVEL_FAKE_LOAD=failed:corrupt file", "QUARVEL_FAKE_MODEL_ID=4"},
       false,
       {"Load graph model failed, file name is " + model_path_ + "/resnet",
        "load model failed", "fake engine: ReleaseModel 4",
        "fake engine: ReleaseDevice"},
       {"Session Warmup finished"}},
  };
  for (const StartUpCase& start_up : cases) {
    SCOPED_TRACE(start_up.name);
    port_ = testutil::PickFreePort();
    std::vector<std::string> arguments = ServingArguments();
    if (start_up.model_path_missing) {
      arguments.back() =
          "--model_path=" + repository_.path() + "/models/none/1";
    }
    DaemonProcess daemon(arguments, start_up.environment);
    EXPECT_TRUE(daemon.ExitsWith(1));
    const std::string output = daemon.Output();
    EXPECT_TRUE(AppearInOrder(output, start_up.expected_lines));
    for (const std::string& absent : start_up.absent_lines) {
      EXPECT_EQ(CountOccurrences(output, absent), 0u) << absent << "\n"
                                                      << output;
    }
    EXPECT_EQ(CountOccurrences(output, "QV Serving listening on"), 0u);
    EXPECT_EQ(CountOccurrences(output, "The serving server create failed"), 0u);
  }
}

// The engine library is loaded when the session opens: one that cannot be
// loaded (here a broken file found first on the library path) is a failed
// start that says why.
TEST_F(DaemonE2eTest, UnloadableEngineLibraryIsAFailedStart) {
  repository_.MakeDirectories("broken-engine");
  repository_.WriteFile("broken-engine/libquarvel_inference.so.1",
                        "not a library");
  port_ = testutil::PickFreePort();
  // Added last, this library path is the one the loader goes by.
  DaemonProcess daemon(
      ServingArguments(),
      {"LD_LIBRARY_PATH=" + repository_.path() + "/broken-engine"}, "",
      testutil::Engine::kReal);
  EXPECT_TRUE(daemon.ExitsWith(1));
  const std::string output = daemon.Output();
  EXPECT_TRUE(AppearInOrder(
      output,
      {"loading the engine library libquarvel_inference.so.1 failed: ",
       "broken-engine/libquarvel_inference.so.1", "creat session failed"}))
      << output;
  EXPECT_EQ(CountOccurrences(output, "QV Serving listening on"), 0u);
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
