// The standard inference protocol's gRPC service of the daemon binary, run
// over the fake engine and called by a client generated from our own
// definition: off by default, every method when on, ModelInfer beside
// Predict (the same bytes out, under load too), the refusals of bad
// requests, images, and the shutdown with calls in flight.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.pb.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "daemon_process.h"
#include "health.grpc.pb.h"
#include "inference.grpc.pb.h"
#include "qv_service.grpc.pb.h"
#include "reflection.grpc.pb.h"
#include "test_support.h"
#include "tests/support/protocol_builders.h"
#include "tests/support/stderr_capture.h"

namespace quarvel {
namespace serving {
namespace {

using ::inference::GRPCInferenceService;
using ::inference::ModelInferRequest;
using ::inference::ModelInferResponse;
using testutil::AppearInOrder;
using testutil::CountOccurrences;
using testutil::DaemonProcess;

constexpr char kInferenceService[] = "inference.GRPCInferenceService";
// The fake model: three inputs, each echoed to "echo_<name>".
constexpr char kFakeInputs[] =
    "QUARVEL_FAKE_INPUTS=x:float32:2x3,ids:int64:-1,flags:int8";
constexpr char kOpenInferenceOn[] = "QUARVEL_OPEN_INFERENCE=on";
constexpr std::chrono::seconds kCallDeadline{60};

std::unique_ptr<grpc::ClientContext> ContextWithDeadline() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  return context;
}

std::string Bytes(const void* data, size_t size) {
  return std::string(static_cast<const char*>(data), size);
}

// The values of input `seed`'s call: x, ids and flags as raw bytes.
struct CallValues {
  std::vector<float> x;
  std::vector<int64_t> ids;
  std::vector<int8_t> flags;

  explicit CallValues(int seed) {
    for (int i = 0; i < 6; ++i) x.push_back(seed * 0.37f - i * 1.5f);
    ids = {int64_t{seed} << 40, -seed};
    flags = {static_cast<int8_t>(seed % 100), -100};
  }
  std::string raw_x() const { return Bytes(x.data(), x.size() * 4); }
  std::string raw_ids() const { return Bytes(ids.data(), ids.size() * 8); }
  std::string raw_flags() const { return Bytes(flags.data(), flags.size()); }
};

void AddInput(ModelInferRequest* request, const std::string& name,
              const std::string& datatype, const std::vector<int64_t>& shape) {
  auto* input = request->add_inputs();
  input->set_name(name);
  input->set_datatype(datatype);
  for (const int64_t dim : shape) input->add_shape(dim);
}

// The inputs in an order other than the model's, with raw contents.
ModelInferRequest RawRequest(const CallValues& values) {
  ModelInferRequest request;
  request.set_model_name("resnet");
  request.set_id("call-7");
  AddInput(&request, "flags", "INT8", {2});
  request.add_raw_input_contents(values.raw_flags());
  AddInput(&request, "x", "FP32", {2, 3});
  request.add_raw_input_contents(values.raw_x());
  AddInput(&request, "ids", "INT64", {2});
  request.add_raw_input_contents(values.raw_ids());
  return request;
}

ModelInferRequest TypedRequest(const CallValues& values) {
  ModelInferRequest request;
  request.set_model_name("resnet");
  request.set_model_version("3");
  AddInput(&request, "ids", "INT64", {2});
  for (const int64_t id : values.ids) {
    request.mutable_inputs(0)->mutable_contents()->add_int64_contents(id);
  }
  AddInput(&request, "x", "FP32", {2, 3});
  for (const float v : values.x) {
    request.mutable_inputs(1)->mutable_contents()->add_fp32_contents(v);
  }
  AddInput(&request, "flags", "INT8", {2});
  for (const int8_t flag : values.flags) {
    request.mutable_inputs(2)->mutable_contents()->add_int_contents(flag);
  }
  return request;
}

// The same values for QVService, in the model's input order.
qv_serving::PredictRequest PredictRequestOf(const CallValues& values) {
  qv_serving::PredictRequest request;
  *request.add_data() =
      testutil::MakeTensor(qv_serving::QV_FLOAT32, {2, 3}, values.raw_x());
  *request.add_data() =
      testutil::MakeTensor(qv_serving::QV_INT64, {2}, values.raw_ids());
  *request.add_data() =
      testutil::MakeTensor(qv_serving::QV_INT8, {2}, values.raw_flags());
  return request;
}

// Fails unless `response` holds the outputs named in `names`, in that
// order, with exactly the bytes and shapes of Predict's `reply` for the
// same inputs (entries by model order: x, ids, flags).
void ExpectSameAsPredict(const ModelInferResponse& response,
                         const qv_serving::PredictReply& reply,
                         const std::vector<std::string>& names) {
  static const std::vector<std::string> kModelOrder = {"echo_x", "echo_ids",
                                                       "echo_flags"};
  static const std::vector<std::string> kDatatypes = {"FP32", "INT64", "INT8"};
  ASSERT_EQ(response.outputs_size(), static_cast<int>(names.size()));
  ASSERT_EQ(response.raw_output_contents_size(),
            static_cast<int>(names.size()));
  for (size_t i = 0; i < names.size(); ++i) {
    const auto& output = response.outputs(static_cast<int>(i));
    EXPECT_EQ(output.name(), names[i]);
    const size_t model_index =
        std::find(kModelOrder.begin(), kModelOrder.end(), names[i]) -
        kModelOrder.begin();
    ASSERT_LT(model_index, kModelOrder.size());
    const qv_serving::Tensor& expected =
        reply.result(static_cast<int>(model_index));
    EXPECT_EQ(output.datatype(), kDatatypes[model_index]);
    EXPECT_THAT(output.shape(),
                ::testing::ElementsAreArray(expected.tensor_shape().dims()));
    EXPECT_EQ(response.raw_output_contents(static_cast<int>(i)),
              expected.data())
        << names[i];
  }
}

class OpenInferenceE2eTest : public ::testing::Test {
 protected:
  OpenInferenceE2eTest() {
    model_path_ = testutil::WriteFakeModel(repository_, "resnet", "3");
  }

  // Starts the daemon on a free port, waits for its listening line and
  // connects a client.
  void StartServing(const std::vector<std::string>& environment) {
    ASSERT_TRUE(testutil::StartListening(
        testutil::ModelArguments("resnet", model_path_), environment, &daemon_,
        &port_));
    grpc::ChannelArguments channel_arguments;
    channel_arguments.SetMaxReceiveMessageSize(-1);
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_),
                                         grpc::InsecureChannelCredentials(),
                                         channel_arguments);
    ASSERT_TRUE(channel_->WaitForConnected(std::chrono::system_clock::now() +
                                           kCallDeadline));
    v2_ = GRPCInferenceService::NewStub(channel_);
    qv_ = qv_serving::QVService::NewStub(channel_);
  }

  grpc::Status Infer(const ModelInferRequest& request,
                     ModelInferResponse* response) {
    return v2_->ModelInfer(ContextWithDeadline().get(), request, response);
  }

  qv_serving::PredictReply Predict(const qv_serving::PredictRequest& request) {
    qv_serving::PredictReply reply;
    const grpc::Status status =
        qv_->Predict(ContextWithDeadline().get(), request, &reply);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return reply;
  }

  // ServerReady's answer; nothing when the call failed.
  std::optional<bool> ServerReady() {
    ::inference::ServerReadyResponse response;
    const grpc::Status status =
        v2_->ServerReady(ContextWithDeadline().get(),
                         ::inference::ServerReadyRequest(), &response);
    if (!status.ok()) return std::nullopt;
    return response.ready();
  }

  grpc::health::v1::HealthCheckResponse::ServingStatus Health(
      const std::string& service) {
    auto health = grpc::health::v1::Health::NewStub(channel_);
    grpc::health::v1::HealthCheckRequest request;
    request.set_service(service);
    grpc::health::v1::HealthCheckResponse response;
    const grpc::Status status =
        health->Check(ContextWithDeadline().get(), request, &response);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return response.status();
  }

  std::set<std::string> ReflectedServices() {
    using grpc::reflection::v1alpha::ServerReflection;
    auto reflection = ServerReflection::NewStub(channel_);
    auto context = ContextWithDeadline();
    auto stream = reflection->ServerReflectionInfo(context.get());
    grpc::reflection::v1alpha::ServerReflectionRequest request;
    request.set_list_services("*");
    EXPECT_TRUE(stream->Write(request));
    grpc::reflection::v1alpha::ServerReflectionResponse response;
    EXPECT_TRUE(stream->Read(&response));
    std::set<std::string> services;
    for (const auto& service : response.list_services_response().service()) {
      services.insert(service.name());
    }
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
    return services;
  }

  testutil::TempDirectory repository_;
  std::string model_path_;
  int port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<GRPCInferenceService::Stub> v2_;
  std::unique_ptr<qv_serving::QVService::Stub> qv_;
};

TEST_F(OpenInferenceE2eTest, OffByDefaultThePortOffersOnlyItsOwnServices) {
  StartServing({kFakeInputs});
  EXPECT_EQ(ReflectedServices(),
            (std::set<std::string>{"grpc.health.v1.Health",
                                   "grpc.reflection.v1alpha.ServerReflection",
                                   "qv_serving.QVService"}));
  ::inference::ServerLiveResponse live;
  EXPECT_EQ(v2_->ServerLive(ContextWithDeadline().get(),
                            ::inference::ServerLiveRequest(), &live)
                .error_code(),
            grpc::StatusCode::UNIMPLEMENTED);
  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  EXPECT_TRUE(daemon_->ExitsWithZero());
}

TEST_F(OpenInferenceE2eTest, AnswersEveryMethod) {
  StartServing({kFakeInputs, kOpenInferenceOn});
  EXPECT_THAT(ReflectedServices(), ::testing::Contains(kInferenceService));
  EXPECT_EQ(Health(kInferenceService),
            grpc::health::v1::HealthCheckResponse::SERVING);

  ::inference::ServerLiveResponse live;
  ASSERT_TRUE(v2_->ServerLive(ContextWithDeadline().get(),
                              ::inference::ServerLiveRequest(), &live)
                  .ok());
  EXPECT_TRUE(live.live());
  EXPECT_EQ(ServerReady(), std::optional<bool>(true));

  ::inference::ServerMetadataResponse server;
  ASSERT_TRUE(v2_->ServerMetadata(ContextWithDeadline().get(),
                                  ::inference::ServerMetadataRequest(), &server)
                  .ok());
  EXPECT_EQ(server.name(), "quarvel-serving");
  EXPECT_THAT(server.version(), ::testing::MatchesRegex("[0-9]+\\.[0-9]+.*"));

  // ModelReady and ModelMetadata: with the version, without it, and with
  // an empty one, which means "the one served".
  for (const char* version : std::vector<const char*>{"3", nullptr, ""}) {
    ::inference::ModelReadyRequest ready_request;
    ready_request.set_name("resnet");
    if (version != nullptr) ready_request.set_version(version);
    ::inference::ModelReadyResponse ready;
    ASSERT_TRUE(
        v2_->ModelReady(ContextWithDeadline().get(), ready_request, &ready)
            .ok());
    EXPECT_TRUE(ready.ready());

    ::inference::ModelMetadataRequest metadata_request;
    metadata_request.set_name("resnet");
    if (version != nullptr) metadata_request.set_version(version);
    ::inference::ModelMetadataResponse metadata;
    ASSERT_TRUE(v2_->ModelMetadata(ContextWithDeadline().get(),
                                   metadata_request, &metadata)
                    .ok());
    EXPECT_EQ(metadata.name(), "resnet");
    EXPECT_THAT(metadata.versions(), ::testing::ElementsAre("3"));
    EXPECT_EQ(metadata.platform(), "fake");
    ASSERT_EQ(metadata.inputs_size(), 3);
    EXPECT_EQ(metadata.inputs(0).name(), "x");
    EXPECT_EQ(metadata.inputs(0).datatype(), "FP32");
    EXPECT_THAT(metadata.inputs(0).shape(), ::testing::ElementsAre(2, 3));
    EXPECT_THAT(metadata.inputs(1).shape(), ::testing::ElementsAre(-1));
    EXPECT_EQ(metadata.inputs(2).datatype(), "INT8");
    EXPECT_TRUE(metadata.inputs(2).shape().empty());
    ASSERT_EQ(metadata.outputs_size(), 3);
    EXPECT_EQ(metadata.outputs(1).name(), "echo_ids");
  }

  for (const auto& [name, version] :
       std::vector<std::pair<std::string, std::string>>{{"other", "3"},
                                                        {"resnet", "4"}}) {
    ::inference::ModelReadyRequest ready_request;
    ready_request.set_name(name);
    ready_request.set_version(version);
    ::inference::ModelReadyResponse ready;
    EXPECT_EQ(
        v2_->ModelReady(ContextWithDeadline().get(), ready_request, &ready)
            .error_code(),
        grpc::StatusCode::NOT_FOUND);
    ::inference::ModelMetadataRequest metadata_request;
    metadata_request.set_name(name);
    metadata_request.set_version(version);
    ::inference::ModelMetadataResponse metadata;
    EXPECT_EQ(v2_->ModelMetadata(ContextWithDeadline().get(), metadata_request,
                                 &metadata)
                  .error_code(),
              grpc::StatusCode::NOT_FOUND);
  }

  ModelInferResponse response;
  const grpc::Status status = Infer(RawRequest(CallValues(1)), &response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(response.model_name(), "resnet");
  EXPECT_EQ(response.model_version(), "3");
  EXPECT_EQ(response.id(), "call-7");
  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  EXPECT_TRUE(daemon_->ExitsWithZero());
}

// Raw and typed requests, inputs in any order, give Predict's bytes; the
// requested outputs limit and order the reply; a call logs one info record
// and none of Predict's lines.
TEST_F(OpenInferenceE2eTest, ModelInferGivesPredictsBytes) {
  StartServing({kFakeInputs, kOpenInferenceOn});
  const CallValues values(5);
  const qv_serving::PredictReply expected = Predict(PredictRequestOf(values));
  ASSERT_TRUE(daemon_->WaitForOutput("Finish call service Eval"));
  const size_t predict_lines = CountOccurrences(daemon_->Output(), "Predict");

  ModelInferResponse raw;
  grpc::Status status = Infer(RawRequest(values), &raw);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ExpectSameAsPredict(raw, expected, {"echo_x", "echo_ids", "echo_flags"});

  ModelInferResponse typed;
  status = Infer(TypedRequest(values), &typed);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ExpectSameAsPredict(typed, expected, {"echo_x", "echo_ids", "echo_flags"});

  ModelInferRequest limited = RawRequest(values);
  limited.add_outputs()->set_name("echo_flags");
  limited.add_outputs()->set_name("echo_x");
  ModelInferResponse some;
  status = Infer(limited, &some);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ExpectSameAsPredict(some, expected, {"echo_flags", "echo_x"});

  ASSERT_TRUE(daemon_->WaitForOutput("ModelInfer resnet answered in", 3));
  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  EXPECT_TRUE(daemon_->ExitsWithZero());
  const std::string output = daemon_->Output();
  EXPECT_EQ(CountOccurrences(output, "Predict"), predict_lines) << output;
  EXPECT_EQ(CountOccurrences(output, "Finish call service Eval"), 1u);
}

// Each bad request gets its code and a message that names what was wrong.
TEST_F(OpenInferenceE2eTest, BadRequestsAreRefusedWithWhatWasWrong) {
  StartServing({kFakeInputs, kOpenInferenceOn});
  const CallValues values(2);
  struct Case {
    const char* what;
    std::function<void(ModelInferRequest*)> change;
    grpc::StatusCode code;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"wrong model", [](ModelInferRequest* r) { r->set_model_name("vgg"); },
       grpc::StatusCode::NOT_FOUND, "unknown model 'vgg'"},
      {"wrong version", [](ModelInferRequest* r) { r->set_model_version("4"); },
       grpc::StatusCode::NOT_FOUND, "unknown version '4' of model 'resnet'"},
      {"raw size",
       [](ModelInferRequest* r) {
         r->mutable_raw_input_contents(1)->pop_back();
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "input 'x': raw contents hold 23 bytes, but shape [2, 3] of FP32 "
       "takes 24"},
      {"raw entry count",
       [](ModelInferRequest* r) {
         r->mutable_raw_input_contents()->RemoveLast();
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "the request has 3 inputs but 2 raw_input_contents entries"},
      {"raw and typed",
       [](ModelInferRequest* r) {
         r->mutable_inputs(2)->mutable_contents()->add_int64_contents(1);
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "input 'ids' sets typed contents, but the request also carries "
       "raw_input_contents"},
      {"unknown input",
       [](ModelInferRequest* r) { r->mutable_inputs(0)->set_name("flag"); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "unknown input 'flag': the model takes 'x', 'ids', 'flags'"},
      {"missing input",
       [](ModelInferRequest* r) {
         r->mutable_inputs()->RemoveLast();
         r->mutable_raw_input_contents()->RemoveLast();
       },
       grpc::StatusCode::INVALID_ARGUMENT, "missing input 'ids'"},
      {"input twice",
       [](ModelInferRequest* r) { r->mutable_inputs(2)->set_name("x"); },
       grpc::StatusCode::INVALID_ARGUMENT, "input 'x' is given twice"},
      {"wrong datatype",
       [](ModelInferRequest* r) {
         r->mutable_inputs(1)->set_datatype("INT32");
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "input 'x': sent INT32, but the model expects FP32 [2, 3]"},
      {"unknown datatype",
       [](ModelInferRequest* r) { r->mutable_inputs(1)->set_datatype("fp32"); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "input 'x': datatype \"fp32\" is not one the server takes; expected "
       "FP32"},
      {"element count overflow",
       [](ModelInferRequest* r) {
         r->mutable_inputs(2)->set_shape(0, int64_t{1} << 40);
         r->mutable_inputs(2)->add_shape(int64_t{1} << 40);
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "input 'ids': shape [1099511627776, 1099511627776] has more elements "
       "than fit in 64 bits"},
      {"byte count overflow",
       [](ModelInferRequest* r) {
         r->mutable_inputs(2)->set_shape(0, int64_t{1} << 62);
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "input 'ids': shape [4611686018427387904] of INT64 takes more bytes "
       "than fit in 64 bits"},
      {"negative dim",
       [](ModelInferRequest* r) { r->mutable_inputs(1)->set_shape(0, -2); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "input 'x': shape [-2, 3] has a negative dim"},
      {"unknown output",
       [](ModelInferRequest* r) { r->add_outputs()->set_name("echo_y"); },
       grpc::StatusCode::INVALID_ARGUMENT,
       "unknown output 'echo_y' requested: the model gives 'echo_x', "
       "'echo_ids', 'echo_flags'"},
      {"output requested twice",
       [](ModelInferRequest* r) {
         r->add_outputs()->set_name("echo_x");
         r->add_outputs()->set_name("echo_x");
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "output 'echo_x' is requested twice"},
      {"BYTES for a tensor input",
       [](ModelInferRequest* r) {
         r->mutable_inputs(1)->set_datatype("BYTES");
       },
       grpc::StatusCode::INVALID_ARGUMENT,
       "input 'x': BYTES inputs carry encoded images (PNG, JPEG), which the "
       "server takes only for an input of UINT8 [N, H, W, 3]; this input "
       "takes FP32 [2, 3]"},
  };
  for (const Case& c : cases) {
    ModelInferRequest request = RawRequest(values);
    c.change(&request);
    ModelInferResponse response;
    const grpc::Status status = Infer(request, &response);
    EXPECT_EQ(status.error_code(), c.code) << c.what;
    EXPECT_THAT(status.error_message(), ::testing::HasSubstr(c.message))
        << c.what;
  }

  // Typed contents: too few values, a value out of range, FP16.
  ModelInferRequest few = TypedRequest(values);
  few.mutable_inputs(1)
      ->mutable_contents()
      ->mutable_fp32_contents()
      ->RemoveLast();
  ModelInferRequest out_of_range = TypedRequest(values);
  out_of_range.mutable_inputs(2)->mutable_contents()->set_int_contents(1, 200);
  for (const auto& [request, message] :
       std::vector<std::pair<ModelInferRequest, std::string>>{
           {few,
            "input 'x': contents hold 5 values in fp32_contents, but shape "
            "[2, 3] of FP32 takes 6"},
           {out_of_range,
            "input 'flags': value 1 of int_contents is out of the range of "
            "INT8"}}) {
    ModelInferResponse response;
    const grpc::Status status = Infer(request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(status.error_message(), ::testing::HasSubstr(message));
  }
  // None of them reached the engine.
  EXPECT_EQ(CountOccurrences(daemon_->Output(), "ExecuteModel begin"), 0u);
  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  EXPECT_TRUE(daemon_->ExitsWithZero());
}

TEST_F(OpenInferenceE2eTest, EngineAnswersReachTheClientWithTheirMessage) {
  StartServing({kFakeInputs, kOpenInferenceOn,
                "QUARVEL_FAKE_EXECUTE=invalid:ids must be sorted"});
  ModelInferResponse response;
  grpc::Status status = Infer(RawRequest(CallValues(1)), &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(status.error_message(), "ids must be sorted");
  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  EXPECT_TRUE(daemon_->ExitsWithZero());
}

TEST_F(OpenInferenceE2eTest, AnEngineThatNamesNoInputsIsRefusedClearly) {
  StartServing({kOpenInferenceOn});
  ModelInferResponse response;
  const grpc::Status status = Infer(RawRequest(CallValues(1)), &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_THAT(status.error_message(),
              ::testing::HasSubstr("the engine cannot name the model's "
                                   "inputs: the engine does not describe"));
  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  EXPECT_TRUE(daemon_->ExitsWithZero());
}

// BYTES inputs reach the engine as image batches, raw or typed.
TEST_F(OpenInferenceE2eTest, BytesInputsGoThroughTheImagePath) {
  StartServing(
      {"QUARVEL_FAKE_INPUTS=image:uint8:-1x-1x-1x3", kOpenInferenceOn});
  const std::vector<std::string> images = {"first image", "", "third"};
  ModelInferRequest typed;
  typed.set_model_name("resnet");
  AddInput(&typed, "image", "BYTES", {3});
  for (const std::string& image : images) {
    typed.mutable_inputs(0)->mutable_contents()->add_bytes_contents(image);
  }
  ModelInferRequest raw;
  raw.set_model_name("resnet");
  AddInput(&raw, "image", "BYTES", {1, 3});
  std::string contents;
  for (const std::string& image : images) {
    const uint32_t length = static_cast<uint32_t>(image.size());
    contents += Bytes(&length, sizeof length) + image;
  }
  raw.add_raw_input_contents(contents);
  for (const ModelInferRequest& request : {typed, raw}) {
    ModelInferResponse response;
    const grpc::Status status = Infer(request, &response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // The fake echoes a batch as its images, one after the other.
    ASSERT_EQ(response.raw_output_contents_size(), 1);
    EXPECT_EQ(response.raw_output_contents(0), "first imagethird");
    EXPECT_EQ(response.outputs(0).name(), "echo_image");
  }
  ASSERT_TRUE(daemon_->WaitForOutput("ModelInfer resnet answered in", 2));
  EXPECT_EQ(CountOccurrences(daemon_->Output(),
                             "fake engine: ExecuteModel "
                             "begin"),
            2u);

  ModelInferRequest truncated = raw;
  truncated.mutable_raw_input_contents(0)->pop_back();
  ModelInferRequest too_many = typed;
  too_many.mutable_inputs(0)->set_shape(0, 2);
  for (const auto& [request, message] :
       std::vector<std::pair<ModelInferRequest, std::string>>{
           {truncated,
            "input 'image': raw BYTES element 2 claims 5 bytes, but only 4 "
            "follow"},
           {too_many,
            "input 'image': holds 3 BYTES elements, but shape [2] takes 2"}}) {
    ModelInferResponse response;
    const grpc::Status status = Infer(request, &response);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_THAT(status.error_message(), ::testing::HasSubstr(message));
  }
  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  EXPECT_TRUE(daemon_->ExitsWithZero());
}

// Both protocols at once, from many threads: every answer is the one its
// own inputs call for.
TEST_F(OpenInferenceE2eTest, BothProtocolsSideBySideUnderLoad) {
  StartServing({kFakeInputs, kOpenInferenceOn});
  constexpr int kThreadsPerProtocol = 6;
  constexpr int kCallsPerThread = 150;
  std::vector<std::future<int>> failures;
  for (int t = 0; t < 2 * kThreadsPerProtocol; ++t) {
    failures.push_back(std::async(std::launch::async, [this, t] {
      int failed = 0;
      for (int call = 0; call < kCallsPerThread; ++call) {
        const CallValues values(t * 1000 + call);
        const qv_serving::PredictRequest predict = PredictRequestOf(values);
        if (t % 2 == 0) {
          qv_serving::PredictReply reply;
          const grpc::Status status =
              qv_->Predict(ContextWithDeadline().get(), predict, &reply);
          failed += !status.ok() || reply.result_size() != 3 ||
                    reply.result(0).data() != predict.data(0).data() ||
                    reply.result(1).data() != predict.data(1).data() ||
                    reply.result(2).data() != predict.data(2).data();
        } else {
          ModelInferResponse response;
          const grpc::Status status = Infer(RawRequest(values), &response);
          failed += !status.ok() || response.raw_output_contents_size() != 3 ||
                    response.raw_output_contents(0) != values.raw_x() ||
                    response.raw_output_contents(1) != values.raw_ids() ||
                    response.raw_output_contents(2) != values.raw_flags();
        }
      }
      return failed;
    }));
  }
  for (auto& failed : failures) EXPECT_EQ(failed.get(), 0);
  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  EXPECT_TRUE(daemon_->ExitsWithZero());
}

// A call in the engine at SIGTERM finishes and is answered; while the
// session is cleared ServerReady agrees with health, and a new call is
// UNAVAILABLE; the daemon exits 0.
TEST_F(OpenInferenceE2eTest, SigtermDrainsModelInferInFlight) {
  StartServing({kFakeInputs, kOpenInferenceOn,
                "QUARVEL_FAKE_EXECUTE=sleep:2000",
                "QUARVEL_FAKE_RELEASE_MODEL=slow:4000"});
  const CallValues values(3);
  ModelInferResponse in_flight;
  std::future<grpc::Status> call = std::async(std::launch::async, [&] {
    return Infer(RawRequest(values), &in_flight);
  });
  ASSERT_TRUE(daemon_->WaitForOutput("fake engine: ExecuteModel begin"));
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  const grpc::Status status = call.get();
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_EQ(in_flight.raw_output_contents(0), values.raw_x());

  ASSERT_TRUE(daemon_->WaitForOutput("fake engine: ReleaseModel 1"));
  EXPECT_EQ(ServerReady(), std::optional<bool>(false));
  EXPECT_EQ(Health(""), grpc::health::v1::HealthCheckResponse::NOT_SERVING);
  ModelInferResponse late;
  const grpc::Status late_status = Infer(RawRequest(values), &late);
  EXPECT_EQ(late_status.error_code(), grpc::StatusCode::UNAVAILABLE)
      << late_status.error_message();

  // The engine's 2 s and 4 s, then the daemon's own bound (operations.md).
  EXPECT_TRUE(daemon_->ExitsWithZero());
  EXPECT_LT(std::chrono::steady_clock::now() - signalled,
            std::chrono::seconds(6 + 21));
  EXPECT_TRUE(AppearInOrder(daemon_->Output(), {"fake engine: ExecuteModel end",
                                                "ModelInfer resnet answered in",
                                                "fake engine: ReleaseDevice"}));
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
