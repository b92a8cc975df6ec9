// The daemon's network face, met from outside: it accepts again after file
// descriptors ran out, streams that only watch do not hold its shutdown,
// compressed requests are refused before they are inflated, and
// QUARVEL_LISTEN_ADDRESS picks the address it listens on.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "health.grpc.pb.h"
#include "qv_service.grpc.pb.h"
#include "raw_http2.h"
#include "reflection.grpc.pb.h"
#include "test_support.h"
#include "tests/support/protocol_builders.h"
#include "tests/support/stderr_capture.h"

namespace quarvel {
namespace serving {
namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using testutil::CountOccurrences;
using testutil::DaemonProcess;

constexpr std::chrono::seconds kCallDeadline{60};
// The bound the listener promises once descriptors are free again.
constexpr std::chrono::seconds kAcceptAgainWithin{10};

std::chrono::system_clock::time_point In(std::chrono::seconds duration) {
  return std::chrono::system_clock::now() + duration;
}

class NetworkE2eTest : public ::testing::Test {
 protected:
  NetworkE2eTest() {
    model_path_ = testutil::WriteFakeModel(repository_, "resnet", "3");
  }

  std::vector<std::string> ModelArguments() const {
    return testutil::ModelArguments("resnet", model_path_);
  }

  // Starts the daemon on a free port, through `wrapper` (such as prlimit
  // and its arguments) when given, and waits for its listening line on
  // `host`.
  void StartServing(const std::vector<std::string>& environment,
                    const std::string& host = "0.0.0.0",
                    const std::vector<std::string>& wrapper = {}) {
    testutil::LaunchOptions options;
    options.wrapper = wrapper;
    options.host = host;
    ASSERT_TRUE(testutil::StartListening(ModelArguments(), environment,
                                         &daemon_, &port_, options));
  }

  std::shared_ptr<grpc::Channel> NewChannel(const std::string& host) const {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return grpc::CreateCustomChannel(host + ":" + std::to_string(port_),
                                     grpc::InsecureChannelCredentials(),
                                     arguments);
  }

  // A Test call on a fresh connection, with the given deadline.
  // With wait_for_ready, a refused connection is tried again until the
  // deadline, as a patient client would.
  grpc::Status CallTest(const std::string& host, std::chrono::seconds deadline,
                        bool wait_for_ready = false) const {
    auto stub = qv_serving::QVService::NewStub(NewChannel(host));
    grpc::ClientContext context;
    context.set_deadline(In(deadline));
    context.set_wait_for_ready(wait_for_ready);
    qv_serving::PredictReply reply;
    return stub->Test(&context, qv_serving::PredictRequest(), &reply);
  }

  testutil::TempDirectory repository_;
  std::string model_path_;
  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
};

// With the hard limit at 64 descriptors, 100 connections that open HTTP/2
// (and so are gRPC's to keep) take every descriptor the daemon gives to
// connections, and it refuses the rest at once; once they are closed, a
// fresh connection must be accepted within the bound.
TEST_F(NetworkE2eTest, AcceptsAgainOnceFileDescriptorsAreFree) {
  std::vector<std::string> environment;
  if (const char* ubsan = std::getenv("UBSAN_OPTIONS")) {
    environment.push_back(std::string("UBSAN_OPTIONS=") + ubsan +
                          ":suppressions=" QUARVEL_SOURCE_DIR
                          "/tests/sanitizers/ubsan_fd_exhaustion.supp");
  }
  StartServing(environment, "0.0.0.0", {"/usr/bin/prlimit", "--nofile=64:64"});
  std::vector<int> connections;
  for (int i = 0; i < 100; ++i) {
    const int fd = testutil::ConnectToLoopback(port_);
    if (fd < 0) continue;
    testutil::SendAll(fd, testutil::Http2ClientPreface());
    connections.push_back(fd);
  }
  EXPECT_TRUE(daemon_->WaitForOutput("near the open file limit (64)"))
      << daemon_->Output();
  for (const int fd : connections) close(fd);

  // The daemon may take a moment to see the closes: a connection that
  // comes first is still refused.
  const grpc::Status status =
      CallTest("127.0.0.1", kAcceptAgainWithin, /*wait_for_ready=*/true);
  EXPECT_TRUE(status.ok()) << status.error_code() << " "
                           << status.error_message();
  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  EXPECT_TRUE(daemon_->ExitsWithZero());
  EXPECT_EQ(CountOccurrences(daemon_->Output(), "open file limit 64 (was 64)"),
            1u);
}

TEST_F(NetworkE2eTest, RaisesTheSoftOpenFileLimitToTheHardOne) {
  StartServing({}, "0.0.0.0", {"/usr/bin/prlimit", "--nofile=100:200"});
  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  EXPECT_TRUE(daemon_->ExitsWithZero());
  EXPECT_EQ(
      CountOccurrences(daemon_->Output(), "open file limit 200 (was 100)"), 1u);
}

// A client that health-checks by Watch and one that keeps a reflection
// stream open never end their calls; SIGTERM must still stop the daemon.
TEST_F(NetworkE2eTest, OpenWatchAndReflectionStreamsDoNotHoldShutdown) {
  StartServing({});
  const auto channel = NewChannel("127.0.0.1");
  auto health = grpc::health::v1::Health::NewStub(channel);
  // The deadlines only keep a failing test from hanging.
  grpc::ClientContext watch_context;
  watch_context.set_deadline(In(std::chrono::seconds(90)));
  HealthCheckRequest request;
  request.set_service("qv_serving.QVService");
  auto watch = health->Watch(&watch_context, request);
  HealthCheckResponse response;
  ASSERT_TRUE(watch->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::SERVING);

  auto reflection =
      grpc::reflection::v1alpha::ServerReflection::NewStub(channel);
  grpc::ClientContext reflection_context;
  reflection_context.set_deadline(In(std::chrono::seconds(90)));
  auto stream = reflection->ServerReflectionInfo(&reflection_context);
  grpc::reflection::v1alpha::ServerReflectionRequest list;
  list.set_list_services("");
  ASSERT_TRUE(stream->Write(list));
  grpc::reflection::v1alpha::ServerReflectionResponse listed;
  ASSERT_TRUE(stream->Read(&listed));

  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  // The watcher hears NOT_SERVING, then its stream ends with the server.
  ASSERT_TRUE(watch->Read(&response));
  EXPECT_EQ(response.status(), HealthCheckResponse::NOT_SERVING);
  EXPECT_TRUE(daemon_->ExitsWithZero(std::chrono::seconds(30)));
  while (watch->Read(&response)) {
  }
  EXPECT_FALSE(watch->Finish().ok());
  stream->WritesDone();
  while (stream->Read(&listed)) {
  }
  EXPECT_FALSE(stream->Finish().ok());
}

// 64 MiB of zeros travel as 64 KiB of gzip; the daemon must not inflate
// them. The same request uncompressed is served.
TEST_F(NetworkE2eTest, CompressedRequestsAreRefusedBeforeInflating) {
  StartServing({});
  qv_serving::PredictRequest request;
  const int64_t size = 64 << 20;
  *request.add_data() = testutil::MakeTensor(
      qv_serving::QV_UINT8, {size}, std::string(static_cast<size_t>(size), 0));
  grpc::ChannelArguments arguments;
  arguments.SetMaxSendMessageSize(-1);
  arguments.SetMaxReceiveMessageSize(-1);
  auto stub = qv_serving::QVService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                grpc::InsecureChannelCredentials(), arguments));
  for (const grpc_compression_algorithm algorithm :
       {GRPC_COMPRESS_GZIP, GRPC_COMPRESS_DEFLATE, GRPC_COMPRESS_NONE}) {
    SCOPED_TRACE(algorithm);
    grpc::ClientContext context;
    context.set_deadline(In(kCallDeadline));
    context.set_compression_algorithm(algorithm);
    qv_serving::PredictReply reply;
    const grpc::Status status = stub->Predict(&context, request, &reply);
    if (algorithm == GRPC_COMPRESS_NONE) {
      EXPECT_TRUE(status.ok()) << status.error_message();
    } else {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED)
          << status.error_message();
    }
  }
  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  EXPECT_TRUE(daemon_->ExitsWithZero());
  // Counted once the daemon has ended: a record may reach the log a few
  // milliseconds after its call has been answered.
  EXPECT_EQ(CountOccurrences(daemon_->Output(), "run Predict finished"), 1u);
}

TEST_F(NetworkE2eTest, ListenAddressPicksTheInterface) {
  struct AddressCase {
    const char* value;        // QUARVEL_LISTEN_ADDRESS
    const char* logged_host;  // in the listening line
    const char* reachable;    // a host a client reaches it on
    const char* unreachable;  // a host it must not answer on, or null
  };
  const std::vector<AddressCase> cases = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1", "[::1]"},
      {"::1", "[::1]", "[::1]", "127.0.0.1"},
      {"[::1]", "[::1]", "[::1]", "127.0.0.1"},
      {"", "0.0.0.0", "127.0.0.1", nullptr},
  };
  for (const AddressCase& address : cases) {
    SCOPED_TRACE(address.value);
    StartServing({std::string("QUARVEL_LISTEN_ADDRESS=") + address.value},
                 address.logged_host);
    const grpc::Status reached = CallTest(address.reachable, kCallDeadline);
    EXPECT_TRUE(reached.ok()) << reached.error_message();
    if (address.unreachable != nullptr) {
      EXPECT_EQ(
          CallTest(address.unreachable, std::chrono::seconds(5)).error_code(),
          grpc::StatusCode::UNAVAILABLE);
    }
    ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
    EXPECT_TRUE(daemon_->ExitsWithZero());
  }
}

TEST_F(NetworkE2eTest, BadListenAddressEndsStartUpWithAClearLine) {
  for (const char* value : {"localhost", "127.0.0.1:5500", "[127.0.0.1]",
                            "::1]", "999.1.1.1", "0.0.0.0 "}) {
    SCOPED_TRACE(value);
    std::vector<std::string> arguments = ModelArguments();
    arguments.push_back("--port=" + std::to_string(testutil::PickFreePort()));
    DaemonProcess daemon(arguments,
                         {std::string("QUARVEL_LISTEN_ADDRESS=") + value});
    EXPECT_TRUE(daemon.ExitsWith(1));
    const std::string output = daemon.Output();
    EXPECT_EQ(CountOccurrences(
                  output, std::string("QUARVEL_LISTEN_ADDRESS=\"") + value +
                              "\" is not a numeric IPv4 or IPv6 "
                              "address"),
              1u)
        << output;
    EXPECT_EQ(CountOccurrences(output, "QV Serving listening on"), 0u);
    EXPECT_EQ(CountOccurrences(output, "fake engine: LoadModelFromFile"), 0u);
  }
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
