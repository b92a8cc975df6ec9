// The daemon binary under valgrind's memcheck, over the fake engine: it
// starts, answers Predict and Test calls from a gRPC client on 127.0.0.1,
// stops on SIGTERM, and memcheck finds no invalid access, no use of
// uninitialised memory and no block definitely lost by the time it exits.
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "qv_service.grpc.pb.h"
#include "test_support.h"
#include "tests/support/stderr_capture.h"

namespace quarvel {
namespace serving {
namespace {

using testutil::CountOccurrences;
using testutil::DaemonProcess;

// memcheck runs the daemon many times slower than usual; nothing waits this
// long when things go right.
constexpr std::chrono::milliseconds kMemcheckTimeout{600000};

// memcheck's exit status when it found an error (definite leaks included),
// distinct from any status the daemon itself gives.
constexpr int kMemcheckErrorStatus = 99;

// memcheck and its options, for LaunchOptions::wrapper.
std::vector<std::string> Memcheck() {
  return {
      QUARVEL_VALGRIND,
      "--leak-check=full",
      "--errors-for-leak-kinds=definite",
      "--error-exitcode=" + std::to_string(kMemcheckErrorStatus),
      "--num-callers=40",
      // The daemon's malloc is jemalloc's (linked in place of the C
      // library's), which memcheck must replace as well to see its blocks.
      "--soname-synonyms=somalloc=libjemalloc.so*",
  };
}

qv_serving::PredictRequest EchoRequest(int call) {
  qv_serving::PredictRequest request;
  qv_serving::Tensor* tensor = request.add_data();
  tensor->set_tensor_type(qv_serving::QV_UINT8);
  tensor->mutable_tensor_shape()->add_dims(3);
  tensor->set_data(std::string("a\0", 2) + static_cast<char>('0' + call));
  // An image batch too, so that both adapter paths run under memcheck.
  request.add_images()->add_images("encoded image " + std::to_string(call));
  return request;
}

TEST(ValgrindE2eTest, ServesAndStopsWithoutMemoryErrorsOrDefiniteLeaks) {
  testutil::TempDirectory repository;
  const std::string model_path =
      testutil::WriteFakeModel(repository, "echo", "1");

  std::unique_ptr<DaemonProcess> daemon;
  int port = 0;
  testutil::LaunchOptions memcheck;
  memcheck.wrapper = Memcheck();
  memcheck.timeout = kMemcheckTimeout;
  ASSERT_TRUE(
      testutil::StartListening(testutil::ModelArguments("echo", model_path), {},
                               &daemon, &port, memcheck));

  const auto deadline = [] {
    return std::chrono::system_clock::now() + kMemcheckTimeout;
  };
  std::shared_ptr<grpc::Channel> channel = grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  ASSERT_TRUE(channel->WaitForConnected(deadline())) << daemon->Output();
  std::unique_ptr<qv_serving::QVService::Stub> stub =
      qv_serving::QVService::NewStub(channel);

  for (int call = 0; call < 3; ++call) {
    const qv_serving::PredictRequest request = EchoRequest(call);
    qv_serving::PredictReply reply;
    grpc::ClientContext context;
    context.set_deadline(deadline());
    const grpc::Status status = stub->Predict(&context, request, &reply);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(reply.result_size(), 2);
    EXPECT_EQ(reply.result(0).data(), request.images(0).images(0));
    EXPECT_EQ(reply.result(1).data(), request.data(0).data());
  }
  {
    qv_serving::PredictReply reply;
    grpc::ClientContext context;
    context.set_deadline(deadline());
    EXPECT_TRUE(stub->Test(&context, EchoRequest(0), &reply).ok());
  }
  stub.reset();
  channel.reset();

  ASSERT_TRUE(daemon->SendSignal(SIGTERM));
  const std::optional<int> status = daemon->WaitForExit(kMemcheckTimeout);
  ASSERT_TRUE(status.has_value()) << daemon->Output();
  const std::string output = daemon->Output();
  ASSERT_TRUE(WIFEXITED(*status)) << output;
  EXPECT_NE(WEXITSTATUS(*status), kMemcheckErrorStatus)
      << "memcheck found errors:\n"
      << output;
  EXPECT_EQ(WEXITSTATUS(*status), 0) << output;
  // Definite leaks count as errors; the summary says so in the daemon's own
  // words whatever the exit status.
  EXPECT_EQ(CountOccurrences(output, "ERROR SUMMARY: 0 errors from 0 contexts"),
            1u)
      << output;
  EXPECT_EQ(CountOccurrences(output, "fake engine: ReleaseDevice"), 1u)
      << output;
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
