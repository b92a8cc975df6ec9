// The daemon with the real engine on the shipped digits model: a sample image
// in, the right digit out, and a refusal that tells the client what was wrong.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "daemon_process.h"
#include "qv_service.grpc.pb.h"
#include "test_support.h"

namespace quarvel {
namespace testutil {
namespace {

const std::string kDigitsDir = std::string(QUARVEL_SOURCE_DIR) + "/examples/digits";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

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
    ASSERT_TRUE(daemon_->WaitForOutput("QV Serving listening on"))
        << daemon_->Output();
    stub_ = qv_serving::QVService::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(port_),
        grpc::InsecureChannelCredentials()));
  }

  void TearDown() override {
    if (daemon_ == nullptr) return;
    daemon_->SendSignal(SIGTERM);
    EXPECT_TRUE(daemon_->ExitsWithZero());
  }

  grpc::Status Predict(const qv_serving::PredictRequest& request,
                       qv_serving::PredictReply* reply) {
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

  ASSERT_EQ(reply.result_size(), 2);
  const qv_serving::Tensor& probabilities = reply.result(0);
  EXPECT_EQ(probabilities.tensor_type(), qv_serving::QV_FLOAT32);
  EXPECT_THAT(std::vector<int64_t>(probabilities.tensor_shape().dims().begin(),
                                   probabilities.tensor_shape().dims().end()),
              ::testing::ElementsAre(1, 10));
  const qv_serving::Tensor& digit = reply.result(1);
  EXPECT_EQ(digit.tensor_type(), qv_serving::QV_INT64);
  ASSERT_EQ(digit.data().size(), sizeof(int64_t));
  int64_t predicted = -1;
  std::memcpy(&predicted, digit.data().data(), sizeof(predicted));
  EXPECT_EQ(predicted, 7);
}

TEST_F(RealEngineTest, RefusalsSayWhatWasExpected) {
  qv_serving::PredictRequest request;
  qv_serving::Tensor* tensor = request.add_data();
  for (int64_t dim : {1, 8, 8, 3}) tensor->mutable_tensor_shape()->add_dims(dim);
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

}  // namespace
}  // namespace testutil
}  // namespace quarvel
