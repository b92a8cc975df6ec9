// The daemon with the real engine on the shipped digits model: a sample image
// in, the right digit out, a refusal that tells the client what was wrong,
// the model's signature read back by `quarvel-client describe`, the
// standard inference protocol's ModelInfer, over gRPC and REST, giving
// Predict's bytes, and a dict output named by its keys.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "daemon_process.h"
#include "http_client.h"
#include "inference.grpc.pb.h"
#include "qv_service.grpc.pb.h"
#include "script_models.h"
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

// Starts the daemon with the real engine, on two threads, serving the
// model in `version_dir` as `model_name` on a free port, with `environment`
// added, and waits until it listens.
::testing::AssertionResult StartRealEngine(
    const std::string& version_dir, const std::string& model_name,
    const std::vector<std::string>& environment,
    std::unique_ptr<DaemonProcess>* daemon, int* port) {
  std::vector<std::string> child_environment{"QUARVEL_NUM_THREADS=2"};
  child_environment.insert(child_environment.end(), environment.begin(),
                           environment.end());
  LaunchOptions options;
  options.engine = Engine::kReal;
  return StartListening(ModelArguments(model_name, version_dir),
                        child_environment, daemon, port, options);
}

// A context for one call, whose deadline only keeps a failing test from
// hanging.
std::unique_ptr<grpc::ClientContext> CallContext() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() +
                        std::chrono::seconds(60));
  return context;
}

// Stubs of both gRPC services over one channel to the daemon on `port`.
struct Stubs {
  explicit Stubs(int port)
      : channel(grpc::CreateChannel("127.0.0.1:" + std::to_string(port),
                                    grpc::InsecureChannelCredentials())),
        qv(qv_serving::QVService::NewStub(channel)),
        v2(::inference::GRPCInferenceService::NewStub(channel)) {}

  // ModelMetadata of `model`; fails with the call's message.
  ::testing::AssertionResult Metadata(
      const std::string& model,
      ::inference::ModelMetadataResponse* metadata) const {
    ::inference::ModelMetadataRequest request;
    request.set_name(model);
    const grpc::Status status =
        v2->ModelMetadata(CallContext().get(), request, metadata);
    if (status.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << status.error_message();
  }

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<qv_serving::QVService::Stub> qv;
  std::unique_ptr<::inference::GRPCInferenceService::Stub> v2;
};

class RealEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(
        StartRealEngine(kDigitsDir + "/1", "digits", {}, &daemon_, &port_));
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
    return stub_->Predict(CallContext().get(), request, reply);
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
  std::unique_ptr<DaemonProcess> daemon;
  int port = 0;
  ASSERT_TRUE(StartRealEngine(kDigitsDir + "/1", "digits",
                              {"QUARVEL_METRICS_ADDRESS=127.0.0.1:0"}, &daemon,
                              &port));
  const int http_port = LoggedHttpPort(daemon->Output());
  ASSERT_NE(http_port, 0) << daemon->Output();
  const std::string http = "127.0.0.1:" + std::to_string(http_port);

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

  daemon->SendSignal(SIGTERM);
  EXPECT_TRUE(daemon->ExitsWithZero());
}

// ModelInfer and Predict on the same bytes, an encoded image and a tensor,
// answer the same bytes; names come from the signature. REST's JSON gives
// the same values, and /metrics counts each protocol's calls beside the
// engine's.
TEST(RealEngineOpenInferenceTest, ModelInferAnswersPredictsBytesByName) {
  std::unique_ptr<DaemonProcess> daemon;
  int port = 0;
  ASSERT_TRUE(StartRealEngine(
      kDigitsDir + "/1", "digits",
      {"QUARVEL_OPEN_INFERENCE=on", "QUARVEL_HTTP_ADDRESS=127.0.0.1:0"},
      &daemon, &port));
  const int http_port = LoggedHttpPort(daemon->Output());
  ASSERT_NE(http_port, 0) << daemon->Output();
  const Stubs stubs(port);

  ::inference::ModelMetadataResponse metadata;
  ASSERT_TRUE(stubs.Metadata("digits", &metadata));
  EXPECT_EQ(metadata.platform(), "pytorch_torchscript");
  EXPECT_THAT(metadata.versions(), ::testing::ElementsAre("1"));
  ASSERT_EQ(metadata.inputs_size(), 1);
  EXPECT_EQ(metadata.inputs(0).name(), "images");
  EXPECT_EQ(metadata.inputs(0).datatype(), "UINT8");
  EXPECT_THAT(metadata.inputs(0).shape(),
              ::testing::ElementsAre(-1, -1, -1, 3));
  ASSERT_EQ(metadata.outputs_size(), 2);
  EXPECT_EQ(metadata.outputs(0).name(), "probabilities");
  EXPECT_EQ(metadata.outputs(1).name(), "digit");

  const std::string png = ReadFile(kDigitsDir + "/samples/digit-3.png");
  std::string pixels(1 * 8 * 8 * 3, '\0');
  for (size_t i = 0; i < pixels.size(); ++i) {
    pixels[i] = static_cast<char>(i * 7);
  }
  qv_serving::PredictRequest image_predict;
  image_predict.add_images()->add_images(png);
  qv_serving::PredictRequest tensor_predict;
  tensor_predict.add_data()->set_tensor_type(qv_serving::QV_UINT8);
  for (int64_t dim : {1, 8, 8, 3}) {
    tensor_predict.mutable_data(0)->mutable_tensor_shape()->add_dims(dim);
  }
  tensor_predict.mutable_data(0)->set_data(pixels);

  ::inference::ModelInferRequest image_infer;
  image_infer.set_model_name("digits");
  auto* image_input = image_infer.add_inputs();
  image_input->set_name("images");
  image_input->set_datatype("BYTES");
  image_input->add_shape(1);
  image_input->mutable_contents()->add_bytes_contents(png);
  // Outputs in the other order than the model's.
  image_infer.add_outputs()->set_name("digit");
  image_infer.add_outputs()->set_name("probabilities");
  ::inference::ModelInferRequest tensor_infer;
  tensor_infer.set_model_name("digits");
  auto* tensor_input = tensor_infer.add_inputs();
  tensor_input->set_name("images");
  tensor_input->set_datatype("UINT8");
  for (int64_t dim : {1, 8, 8, 3}) tensor_input->add_shape(dim);
  tensor_infer.add_raw_input_contents(pixels);
  tensor_infer.add_outputs()->set_name("digit");
  tensor_infer.add_outputs()->set_name("probabilities");

  for (const auto& [predict, infer] :
       std::vector<std::pair<qv_serving::PredictRequest,
                             ::inference::ModelInferRequest>>{
           {image_predict, image_infer}, {tensor_predict, tensor_infer}}) {
    qv_serving::PredictReply reply;
    ASSERT_TRUE(stubs.qv->Predict(CallContext().get(), predict, &reply).ok());
    ::inference::ModelInferResponse response;
    const grpc::Status status =
        stubs.v2->ModelInfer(CallContext().get(), infer, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(reply.result_size(), 2);
    ASSERT_EQ(response.outputs_size(), 2);
    EXPECT_EQ(response.outputs(0).name(), "digit");
    EXPECT_EQ(response.outputs(0).datatype(), "INT64");
    EXPECT_EQ(response.outputs(1).name(), "probabilities");
    EXPECT_EQ(response.outputs(1).datatype(), "FP32");
    EXPECT_THAT(response.outputs(1).shape(), ::testing::ElementsAre(1, 10));
    EXPECT_EQ(response.raw_output_contents(0), reply.result(1).data());
    EXPECT_EQ(response.raw_output_contents(1), reply.result(0).data());
  }

  // REST, the tensor as JSON numbers: the outputs' values are Predict's
  // bytes.
  qv_serving::PredictReply tensor_reply;
  ASSERT_TRUE(
      stubs.qv->Predict(CallContext().get(), tensor_predict, &tensor_reply)
          .ok());
  nlohmann::json body = {
      {"inputs",
       {{{"name", "images"}, {"datatype", "UINT8"}, {"shape", {1, 8, 8, 3}}}}}};
  body["inputs"][0]["data"] = nlohmann::json::array();
  for (const char pixel : pixels) {
    body["inputs"][0]["data"].push_back(static_cast<uint8_t>(pixel));
  }
  const HttpReply rest = Http(
      http_port, "POST", "/v2/models/digits/versions/1/infer", body.dump());
  ASSERT_EQ(rest.status, 200) << rest.body;
  const nlohmann::json outputs = rest.json()["outputs"];
  ASSERT_EQ(outputs.size(), 2u) << rest.body;
  EXPECT_EQ(outputs[0]["name"], "probabilities");
  EXPECT_EQ(outputs[0]["shape"], nlohmann::json({1, 10}));
  std::string probabilities;
  for (const nlohmann::json& value : outputs[0]["data"]) {
    const float f = value.get<float>();
    probabilities.append(reinterpret_cast<const char*>(&f), sizeof(f));
  }
  EXPECT_EQ(probabilities, tensor_reply.result(0).data());
  std::string digit;
  for (const nlohmann::json& value : outputs[1]["data"]) {
    const int64_t i = value.get<int64_t>();
    digit.append(reinterpret_cast<const char*>(&i), sizeof(i));
  }
  EXPECT_EQ(digit, tensor_reply.result(1).data());
  const std::string metrics = Get(http_port, "/metrics").body;
  EXPECT_THAT(
      metrics,
      ::testing::HasSubstr(
          R"(quarvel_serving_calls_total{code="OK",protocol="v2-rest"} 1)"));
  EXPECT_THAT(
      metrics,
      ::testing::HasSubstr(
          R"(quarvel_serving_calls_total{code="OK",protocol="v2-grpc"} 2)"));
  EXPECT_THAT(
      metrics,
      ::testing::HasSubstr(
          R"(quarvel_engine_executions_total{outcome="success",path="tensor"})"));

  ::inference::ModelInferRequest wrong_type = tensor_infer;
  wrong_type.mutable_inputs(0)->set_datatype("FP32");
  ::inference::ModelInferRequest not_an_image = image_infer;
  not_an_image.mutable_inputs(0)->mutable_contents()->set_bytes_contents(
      0, "definitely not a picture");
  for (const auto& [request, message] :
       std::vector<std::pair<::inference::ModelInferRequest, std::string>>{
           {wrong_type,
            "input 'images': sent FP32, but the model expects UINT8 "
            "[-1, -1, -1, 3]"},
           {not_an_image, "image"}}) {
    ::inference::ModelInferResponse response;
    const grpc::Status status =
        stubs.v2->ModelInfer(CallContext().get(), request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(status.error_message(), ::testing::HasSubstr(message));
  }

  // The client speaks it too, naming the inputs from the metadata.
  const std::string address = "127.0.0.1:" + std::to_string(port);
  const ClientRun client = RunClient(
      {"--address", address, "predict", "--protocol", "v2", "--model", "digits",
       "--image", kDigitsDir + "/samples/digit-3.png", "--top", "1"});
  EXPECT_EQ(client.exit_code, 0) << client.output;
  EXPECT_THAT(client.output, ::testing::HasSubstr("row 0:  3 (0.99"));
  const ClientRun unknown =
      RunClient({"--address", address, "predict", "--protocol", "v2", "--model",
                 "letters", "--image", kDigitsDir + "/samples/digit-3.png"});
  EXPECT_NE(unknown.exit_code, 0);
  EXPECT_THAT(unknown.output, ::testing::HasSubstr("unknown model 'letters'"));
  daemon->SendSignal(SIGTERM);
  EXPECT_TRUE(daemon->ExitsWithZero());
}

// An unsigned model whose forward returns a dict: ModelMetadata and
// ModelInfer name its outputs by the keys, in the dict's order, which is
// the order of Predict's results for the same bytes; requested outputs
// choose among them by key.
TEST(RealEngineOpenInferenceTest, DictOutputsAreNamedByTheirKeys) {
  TempDirectory repository;
  const std::string version_dir = repository.MakeDirectories("heads/2");
  // Keys out of alphabetical order, with outputs of different shapes.
  std::filesystem::copy_file(inference::test::SaveScriptModel(
                                 "def forward(self, x):\n"
                                 "    out = {'zeta': x + 1, 'alpha': x * 2}\n"
                                 "    out['mid'] = out['alpha'].sum(1)\n"
                                 "    return out\n"),
                             version_dir + "/heads");
  std::unique_ptr<DaemonProcess> daemon;
  int port = 0;
  ASSERT_TRUE(StartRealEngine(version_dir, "heads",
                              {"QUARVEL_OPEN_INFERENCE=on"}, &daemon, &port));
  const Stubs stubs(port);

  ::inference::ModelMetadataResponse metadata;
  ASSERT_TRUE(stubs.Metadata("heads", &metadata));
  std::vector<std::string> described;
  for (const auto& output : metadata.outputs()) {
    described.push_back(output.name());
  }
  EXPECT_THAT(described, ::testing::ElementsAre("zeta", "alpha", "mid"));

  const std::vector<float> x = {1, 2, 3, 4, 5, 6};
  const std::string raw_x(reinterpret_cast<const char*>(x.data()),
                          x.size() * sizeof(float));
  qv_serving::PredictRequest predict;
  predict.add_data()->set_tensor_type(qv_serving::QV_FLOAT32);
  for (int64_t dim : {2, 3}) {
    predict.mutable_data(0)->mutable_tensor_shape()->add_dims(dim);
  }
  predict.mutable_data(0)->set_data(raw_x);
  qv_serving::PredictReply reply;
  ASSERT_TRUE(stubs.qv->Predict(CallContext().get(), predict, &reply).ok());
  ASSERT_EQ(reply.result_size(), 3);

  struct Case {
    std::vector<std::string> requested;
    std::vector<std::string> names;
    std::vector<int> predict_index;  // each name's place among the results
  };
  const Case cases[] = {
      {{}, {"zeta", "alpha", "mid"}, {0, 1, 2}},
      {{"mid", "zeta"}, {"mid", "zeta"}, {2, 0}},
      {{"alpha"}, {"alpha"}, {1}},
  };
  for (const Case& c : cases) {
    ::inference::ModelInferRequest infer;
    infer.set_model_name("heads");
    auto* input = infer.add_inputs();
    input->set_name("x");
    input->set_datatype("FP32");
    input->add_shape(2);
    input->add_shape(3);
    infer.add_raw_input_contents(raw_x);
    for (const std::string& name : c.requested) {
      infer.add_outputs()->set_name(name);
    }
    ::inference::ModelInferResponse response;
    const grpc::Status status =
        stubs.v2->ModelInfer(CallContext().get(), infer, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    ASSERT_EQ(response.outputs_size(), static_cast<int>(c.names.size()));
    ASSERT_EQ(response.raw_output_contents_size(), response.outputs_size());
    for (size_t i = 0; i < c.names.size(); ++i) {
      const int at = static_cast<int>(i);
      const qv_serving::Tensor& expected = reply.result(c.predict_index[i]);
      EXPECT_EQ(response.outputs(at).name(), c.names[i]);
      EXPECT_EQ(response.outputs(at).datatype(), "FP32");
      EXPECT_THAT(response.outputs(at).shape(),
                  ::testing::ElementsAreArray(expected.tensor_shape().dims()));
      EXPECT_EQ(response.raw_output_contents(at), expected.data())
          << c.names[i];
    }
  }

  ::inference::ModelInferRequest unknown;
  unknown.set_model_name("heads");
  auto* input = unknown.add_inputs();
  input->set_name("x");
  input->set_datatype("FP32");
  input->add_shape(6);
  input->mutable_contents()->mutable_fp32_contents()->Add(x.begin(), x.end());
  unknown.add_outputs()->set_name("output_0");
  ::inference::ModelInferResponse response;
  const grpc::Status status =
      stubs.v2->ModelInfer(CallContext().get(), unknown, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_THAT(status.error_message(),
              ::testing::HasSubstr("'zeta', 'alpha', 'mid'"));

  daemon->SendSignal(SIGTERM);
  EXPECT_TRUE(daemon->ExitsWithZero());
}

}  // namespace
}  // namespace testutil
}  // namespace quarvel
