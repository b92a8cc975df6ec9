// Connections that open and then send nothing, or stop part-way into
// opening HTTP/2, must not keep honest clients out: not when they outnumber
// the daemon's descriptors, and not by being opened again as soon as the
// daemon drops them. The daemon closes each within seconds, and near its
// descriptor limit makes room by closing the oldest of those that have sent
// nothing.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "qv_service.grpc.pb.h"
#include "raw_http2.h"
#include "test_support.h"

namespace quarvel {
namespace reliability {
namespace {

// The daemon's deadlines for a connection's first bytes and, once gRPC has
// it, for its first SETTINGS frame are 10 s each; this leaves room for a
// loaded machine.
constexpr std::chrono::seconds kClosedWithin{20};
// A call from an honest client must get through in far less than the
// deadlines above: it is not waiting for a silent connection to time out.
constexpr std::chrono::seconds kHonestCallDeadline{5};

class IdleConnectionTest : public ::testing::Test {
 protected:
  // Starts the daemon over the fake engine, under prlimit when nofile > 0.
  void StartServing(int nofile) {
    const std::string model_path =
        testutil::WriteFakeModel(repository_, "m", "1");
    testutil::LaunchOptions options;
    if (nofile > 0) {
      options.wrapper = {
          "/usr/bin/prlimit",
          "--nofile=" + std::to_string(nofile) + ":" + std::to_string(nofile)};
    }
    ASSERT_TRUE(
        testutil::StartListening(testutil::ModelArguments("m", model_path), {},
                                 &daemon_, &port_, options));
  }

  // A Test call on a connection of its own.
  grpc::Status CallOnFreshConnection() const {
    grpc::ChannelArguments arguments;
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    const auto stub = qv_serving::QVService::NewStub(grpc::CreateCustomChannel(
        "127.0.0.1:" + std::to_string(port_),
        grpc::InsecureChannelCredentials(), arguments));
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         kHonestCallDeadline);
    qv_serving::PredictReply reply;
    return stub->Test(&context, qv_serving::PredictRequest(), &reply);
  }

  // Succeeds when the daemon has closed every one of fds within the bound.
  static ::testing::AssertionResult AllClosedByDaemon(
      const std::vector<int>& fds) {
    const auto end = std::chrono::steady_clock::now() + kClosedWithin;
    size_t open = 0;
    for (const int fd : fds) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (!testutil::WaitForPeerClose(
              fd, static_cast<int>(std::max<int64_t>(left.count(), 0)))) {
        ++open;
      }
    }
    if (open == 0) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << open << " of " << fds.size() << " connections still open after "
           << kClosedWithin.count() << " s";
  }

  void StopServing() {
    ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
    EXPECT_TRUE(daemon_->ExitsWithZero());
  }

  testutil::TempDirectory repository_;
  int port_ = 0;
  std::unique_ptr<testutil::DaemonProcess> daemon_;
};

// 400 connections that send nothing against a limit of 256 descriptors:
// before, every descriptor was held for gRPC's two-minute handshake
// deadline and fresh calls failed all that while.
TEST_F(IdleConnectionTest, SilentConnectionsPastTheDescriptorLimitLetOthersIn) {
  StartServing(256);
  std::vector<int> silent;
  for (int i = 0; i < 400; ++i) {
    const int fd = testutil::ConnectToLoopback(port_);
    if (fd >= 0) silent.push_back(fd);
  }
  ASSERT_GE(silent.size(), 300u);
  EXPECT_TRUE(daemon_->WaitForOutput("near the open file limit (256)"))
      << daemon_->Output();

  for (int call = 0; call < 3; ++call) {
    const grpc::Status status = CallOnFreshConnection();
    EXPECT_TRUE(status.ok()) << "call " << call << ": " << status.error_code()
                             << " " << status.error_message();
  }
  EXPECT_TRUE(AllClosedByDaemon(silent));
  for (const int fd : silent) close(fd);
  StopServing();
}

// A connection that sends part of its first bytes stays with the daemon's
// listener; one that sends the whole preface but no SETTINGS frame is
// gRPC's. Both are closed within seconds, and neither at once.
TEST_F(IdleConnectionTest, ConnectionsThatStopWhileOpeningAreClosedSoon) {
  StartServing(0);
  const int part_of_preface = testutil::ConnectToLoopback(port_);
  const int preface_only = testutil::ConnectToLoopback(port_);
  ASSERT_GE(part_of_preface, 0);
  ASSERT_GE(preface_only, 0);
  ASSERT_TRUE(testutil::SendAll(part_of_preface,
                                std::string(testutil::kHttp2ClientMagic, 10)));
  ASSERT_TRUE(testutil::SendAll(preface_only,
                                std::string(testutil::kHttp2ClientMagic,
                                            testutil::kHttp2ClientMagicSize)));

  // A slow client is not dropped for taking a moment.
  EXPECT_FALSE(testutil::WaitForPeerClose(part_of_preface, 1000));
  EXPECT_FALSE(testutil::WaitForPeerClose(preface_only, 1000));
  EXPECT_TRUE(AllClosedByDaemon({part_of_preface, preface_only}));
  close(part_of_preface);
  close(preface_only);

  const grpc::Status status = CallOnFreshConnection();
  EXPECT_TRUE(status.ok()) << status.error_code() << " "
                           << status.error_message();
  StopServing();
}

}  // namespace
}  // namespace reliability
}  // namespace quarvel
