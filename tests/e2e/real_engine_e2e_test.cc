// The daemon with the real engine on the shipped digits model: a sample image
// in, the right digit out, a refusal that tells the client what was wrong,
// and the model's signature read back by `quarvel-client describe`.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <string>

#include "daemon_process.h"
#include "qv_service.grpc.pb.h"
#include "test_support.h"

namespace quarvel {
namespace testutil {
namespace {

// Starts real daemon processes and talks to them over gRPC and through the client binary. The
// fixture gives each of its tests a fresh daemon and stub, and its teardown expects SIGTERM to end
// the process with status zero. The describe test runs a daemon of its own, since it also needs
// the metrics address in the environment, and it takes the HTTP address from the daemon's log
// before it starts any client. Both daemons are waited for through their listening line before
// anything connects.
const std::string kDigitsDir =
    std::string(QUARVEL_SOURCE_DIR) + "/examples/digits";

// Binary mode keeps the image bytes unchanged. A file that cannot be opened gives an empty string,
// not an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A failed assertion in SetUp() skips the test body, but googletest still runs TearDown().
class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = PickFreePort();
    ASSERT_NE(port_, 0);
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"--model_path=" + kDigitsDir + "/1",
                                 "--model_name=digits",
                                 "--port=" + std::to_string(port_)},
        std::vector<std::string>{"QUARVEL_NUM_THREADS=2"}, "", Engine::kReal);
    // The stub is made only after this line appears, so the first call does not race the daemon's
    // startup.
    ASSERT_TRUE(daemon_->WaitForOutput("QV Serving listening on"))
        << daemon_->Output();
    stub_ = qv_serving::QVService::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                            grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    // Still null when SetUp() stopped at the port check.
    if (daemon_ == nullptr) return;
    daemon_->SendSignal(SIGTERM);
    EXPECT_TRUE(daemon_->ExitsWithZero());
  }

  grpc::Status Predict(const qv_serving::PredictRequest& request,
                       qv_serving::PredictReply* reply) {
    // A ClientContext serves a single call, so each Predict makes a new one. The deadline keeps a
    // hung daemon from blocking the test forever.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(60));
    return stub_->Predict(&context, request, reply);
  }

  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
  std::unique_ptr<qv_serving::QVService::Stub> stub_;
};

TEST_F(RealEngineTest, ClassifiesASampleDigit) {
  qv_serving::PredictRequest request;
  request.add_images()->add_images(
      ReadFile(kDigitsDir + "/samples/digit-7.png"));
  qv_serving::PredictReply reply;
  const grpc::Status status = Predict(request, &reply);
  ASSERT_TRUE(status.ok()) << status.error_message() << daemon_->Output();

  // Fatal on a mismatch, because result(0) and result(1) below need both outputs to exist.
  ASSERT_EQ(reply.result_size(), 2);
  const qv_serving::Tensor& probabilities = reply.result(0);
  EXPECT_EQ(probabilities.tensor_type(), qv_serving::QV_FLOAT32);
  EXPECT_THAT(std::vector<int64_t>(probabilities.tensor_shape().dims().begin(),
                                   probabilities.tensor_shape().dims().end()),
              ::testing::ElementsAre(1, 10));
  const qv_serving::Tensor& digit = reply.result(1);
  EXPECT_EQ(digit.tensor_type(), qv_serving::QV_INT64);
  // The copy below reads exactly eight bytes, so a shorter payload has to stop the test here.
  ASSERT_EQ(digit.data().size(), sizeof(int64_t));
  int64_t predicted = -1;
  // Copied rather than cast, since the string's bytes carry no promise of int64_t alignment.
  std::memcpy(&predicted, digit.data().data(), sizeof(predicted));
  EXPECT_EQ(predicted, 7);
}

TEST_F(RealEngineTest, RefusalsSayWhatWasExpected) {
  qv_serving::PredictRequest request;
  qv_serving::Tensor* tensor = request.add_data();
  // The shape has 1 * 8 * 8 * 3 = 192 elements of one byte each, which is the count the refusal
  // must name.
  for (int64_t dim : {1, 8, 8, 3})
    tensor->mutable_tensor_shape()->add_dims(dim);
  tensor->set_tensor_type(qv_serving::QV_UINT8);
  tensor->set_data(std::string(10, '\0'));  // 192 bytes expected
  qv_serving::PredictReply reply;
  grpc::Status status = Predict(request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_NE(status.error_message().find("expected 192"), std::string::npos)
      << status.error_message();

  qv_serving::PredictRequest not_an_image;
  not_an_image.add_images()->add_images("definitely not a picture");
  status = Predict(not_an_image, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_FALSE(status.error_message().empty());
}

// The output and exit status of `quarvel-client ARGS...`.
struct ClientRun {
  std::string output;
  // Stays -1 unless the client exits normally; a real exit status is never negative.
  int exit_code = -1;
};

ClientRun RunClient(const std::vector<std::string>& arguments) {
  DaemonProcess client(arguments, {}, QUARVEL_CLIENT_BINARY);
  ClientRun run;
  // Waiting comes before Output() is read, so that text printed just before the exit is included.
  // The result is empty when no exit status was obtained.
  const std::optional<int> status = client.WaitForExit();
  if (status && WIFEXITED(*status)) run.exit_code = WEXITSTATUS(*status);
  run.output = client.Output();
  return run;
}

// The engine's HTTP listener on a free port, the client asking it what the
// signed digits model takes: the names, types and shapes of its signature,
// for the model by name and by its version folder, and a clear failure for
// a model the daemon does not serve.
TEST(RealEngineDescribeTest, ClientReadsTheSignatureFromTheRunningDaemon) {
  const int port = PickFreePort();
  ASSERT_NE(port, 0);
  // Port 0 in the metrics address lets the system choose a free port, so the real one is known
  // only from the log.
  DaemonProcess daemon(
      {"--model_path=" + kDigitsDir + "/1", "--model_name=digits",
       "--port=" + std::to_string(port)},
      {"QUARVEL_NUM_THREADS=2", "QUARVEL_METRICS_ADDRESS=127.0.0.1:0"}, "",
      Engine::kReal);
  ASSERT_TRUE(daemon.WaitForOutput("QV Serving listening on"))
      << daemon.Output();
  std::smatch match;
  // The log needs a named string: match holds iterators into it, which would dangle if it were a
  // temporary.
  const std::string log = daemon.Output();
  ASSERT_TRUE(std::regex_search(
      log, match,
      std::regex("serving metrics at http://(127\\.0\\.0\\.1:[0-9]+)/")))
      << log;
  // Group 1 is the host and port without scheme or path, the form handed to --http.
  const std::string http = match[1].str();

  // The empty vector adds no arguments and asks by name alone; the other one asks for version 1,
  // the name of the folder in --model_path.
  for (const std::vector<std::string>& version :
       {std::vector<std::string>{},
        std::vector<std::string>{"--version", "1"}}) {
    std::vector<std::string> arguments = {"describe", "digits", "--http", http};
    arguments.insert(arguments.end(), version.begin(), version.end());
    const ClientRun run = RunClient(arguments);
    EXPECT_EQ(run.exit_code, 0) << run.output;
    EXPECT_THAT(run.output, ::testing::HasSubstr("images"));
    EXPECT_THAT(run.output, ::testing::HasSubstr("UINT8"));
    EXPECT_THAT(run.output, ::testing::HasSubstr("probabilities"));
    EXPECT_THAT(run.output, ::testing::HasSubstr("FP32"));
    EXPECT_THAT(run.output, ::testing::HasSubstr("digit"));
    EXPECT_THAT(run.output, ::testing::HasSubstr("INT64"));
  }

  const ClientRun json =
      RunClient({"describe", "digits", "--http", http, "--json"});
  EXPECT_EQ(json.exit_code, 0) << json.output;
  EXPECT_THAT(json.output, ::testing::HasSubstr("\"name\":\"digits\""));
  EXPECT_THAT(json.output,
              ::testing::HasSubstr("\"platform\":\"pytorch_torchscript\""));
  EXPECT_THAT(json.output, ::testing::HasSubstr("[-1,-1,-1,3]"));

  const ClientRun unknown = RunClient({"describe", "letters", "--http", http});
  EXPECT_NE(unknown.exit_code, 0) << unknown.output;
  EXPECT_THAT(unknown.output, ::testing::HasSubstr("404"));

  // Sent only after the last client run, as each of them needs the HTTP listener.
  daemon.SendSignal(SIGTERM);
  EXPECT_TRUE(daemon.ExitsWithZero());
}

}  // namespace
}  // namespace testutil
}  // namespace quarvel
