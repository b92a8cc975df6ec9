// The standard inference protocol's REST routes on the daemon's HTTP
// listener, run over the fake engine and called by libcurl: every route,
// inference that gives Predict's bytes, the refusals of bad requests and
// bodies, readiness beside gRPC health from start to shutdown, the
// listener's address settings, and the metrics by protocol.
#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <signal.h>

#include <chrono>
#include <cstring>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "daemon_process.h"
#include "health.grpc.pb.h"
#include "http_client.h"
#include "inference.grpc.pb.h"
#include "qv_service.grpc.pb.h"
#include "test_support.h"
#include "tests/support/protocol_builders.h"
#include "tests/support/stderr_capture.h"

namespace quarvel {
namespace serving {
namespace {

using Json = nlohmann::json;
using ::testing::HasSubstr;
using testutil::CountOccurrences;
using testutil::DaemonProcess;
using testutil::Get;
using testutil::Http;
using testutil::HttpReply;

// The fake model: three inputs, each echoed to "echo_<name>".
constexpr char kFakeInputs[] =
    "QUARVEL_FAKE_INPUTS=x:float32:2x3,ids:int64:-1,flags:int8";
constexpr char kOpenInferenceOn[] = "QUARVEL_OPEN_INFERENCE=on";
constexpr char kHttpOnAnyPort[] = "QUARVEL_HTTP_ADDRESS=127.0.0.1:0";
// How long a gRPC call may take.
constexpr long kCallSeconds = 60;

// Call `seed`'s values, as the gRPC tests use them.
struct CallValues {
  std::vector<float> x;
  std::vector<int64_t> ids;
  std::vector<int8_t> flags;

  explicit CallValues(int seed) {
    for (int i = 0; i < 6; ++i) x.push_back(seed * 0.37f - i * 1.5f + 1e-7f);
    ids = {int64_t{seed} << 40, -seed};
    flags = {static_cast<int8_t>(seed % 100), -100};
  }
};

// A body with the inputs in an order other than the model's, x nested as
// its shape.
Json InferBody(const CallValues& values) {
  const Json x = {{values.x[0], values.x[1], values.x[2]},
                  {values.x[3], values.x[4], values.x[5]}};
  return {
      {"id", "call-9"},
      {"parameters", {{"any", {1, {2}}}}},
      {"inputs",
       {{{"name", "flags"},
         {"shape", {2}},
         {"datatype", "INT8"},
         {"data", values.flags}},
        {{"name", "x"}, {"datatype", "FP32"}, {"shape", {2, 3}}, {"data", x}},
        // data before datatype and shape
        {{"data", values.ids},
         {"name", "ids"},
         {"datatype", "INT64"},
         {"shape", {2}}}}}};
}

qv_serving::PredictRequest PredictRequestOf(const CallValues& values) {
  qv_serving::PredictRequest request;
  *request.add_data() = testutil::MakeTensor(
      qv_serving::QV_FLOAT32, {2, 3},
      std::string(reinterpret_cast<const char*>(values.x.data()), 24));
  *request.add_data() = testutil::MakeTensor(
      qv_serving::QV_INT64, {2},
      std::string(reinterpret_cast<const char*>(values.ids.data()), 16));
  *request.add_data() = testutil::MakeTensor(
      qv_serving::QV_INT8, {2},
      std::string(reinterpret_cast<const char*>(values.flags.data()), 2));
  return request;
}

// The bytes of a JSON output's data as `datatype` stores them.
std::string BytesOf(const Json& data, const std::string& datatype) {
  std::string bytes;
  for (const Json& value : data) {
    if (datatype == "FP32") {
      const float f = value.get<float>();
      bytes.append(reinterpret_cast<const char*>(&f), 4);
    } else if (datatype == "INT64") {
      const int64_t i = value.get<int64_t>();
      bytes.append(reinterpret_cast<const char*>(&i), 8);
    } else if (datatype == "INT8") {
      bytes.push_back(static_cast<char>(value.get<int>()));
    }
  }
  return bytes;
}

class RestE2eTest : public ::testing::Test {
 protected:
  RestE2eTest() {
    model_path_ = testutil::WriteFakeModel(repository_, "resnet", "3");
  }

  // Starts the daemon on a free port, waits for its listening line and
  // reads the port its HTTP listener took.
  void StartServing(const std::vector<std::string>& environment) {
    ASSERT_TRUE(testutil::StartListening(
        testutil::ModelArguments("resnet", model_path_), environment, &daemon_,
        &port_));
    http_port_ = testutil::LoggedHttpPort(daemon_->Output());
    ASSERT_NE(http_port_, 0) << daemon_->Output();
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_),
                                   grpc::InsecureChannelCredentials());
    v2_ = ::inference::GRPCInferenceService::NewStub(channel_);
    qv_ = qv_serving::QVService::NewStub(channel_);
  }

  std::unique_ptr<grpc::ClientContext> Context() {
    auto context = std::make_unique<grpc::ClientContext>();
    context->set_deadline(std::chrono::system_clock::now() +
                          std::chrono::seconds(kCallSeconds));
    return context;
  }

  HttpReply Infer(const std::string& body,
                  const std::string& path = "/v2/models/resnet/infer") {
    return Http(http_port_, "POST", path, body);
  }

  grpc::health::v1::HealthCheckResponse::ServingStatus Health() {
    auto health = grpc::health::v1::Health::NewStub(channel_);
    grpc::health::v1::HealthCheckResponse response;
    EXPECT_TRUE(health
                    ->Check(Context().get(),
                            grpc::health::v1::HealthCheckRequest(), &response)
                    .ok());
    return response.status();
  }

  std::optional<bool> GrpcServerReady() {
    ::inference::ServerReadyResponse response;
    if (!v2_->ServerReady(Context().get(), ::inference::ServerReadyRequest(),
                          &response)
             .ok()) {
      return std::nullopt;
    }
    return response.ready();
  }

  void StopServing() {
    ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
    EXPECT_TRUE(daemon_->ExitsWithZero());
  }

  testutil::TempDirectory repository_;
  std::string model_path_;
  int port_ = 0;
  int http_port_ = 0;
  std::unique_ptr<DaemonProcess> daemon_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::inference::GRPCInferenceService::Stub> v2_;
  std::unique_ptr<qv_serving::QVService::Stub> qv_;
};

// Every GET route, with what the protocol says it answers, and the
// refusals of paths and methods that are not routes.
TEST_F(RestE2eTest, AnswersEveryRoute) {
  StartServing({kFakeInputs, kOpenInferenceOn, kHttpOnAnyPort});
  const HttpReply server = Get(http_port_, "/v2");
  EXPECT_EQ(server.status, 200);
  EXPECT_EQ(server.json()["name"], "quarvel-serving");
  EXPECT_EQ(server.json()["extensions"], Json::array());
  for (const char* path :
       {"/v2/health/live", "/v2/health/ready", "/v2/models/resnet/ready",
        "/v2/models/resnet/versions/3/ready"}) {
    EXPECT_EQ(Get(http_port_, path).status, 200) << path;
  }
  const Json metadata = {
      {"name", "resnet"},
      {"versions", {"3"}},
      {"platform", "fake"},
      {"inputs",
       {{{"name", "x"}, {"datatype", "FP32"}, {"shape", {2, 3}}},
        {{"name", "ids"}, {"datatype", "INT64"}, {"shape", {-1}}},
        // A shape the model leaves open has no "shape".
        {{"name", "flags"}, {"datatype", "INT8"}}}},
      {"outputs",
       {{{"name", "echo_x"}, {"datatype", "FP32"}, {"shape", {2, 3}}},
        {{"name", "echo_ids"}, {"datatype", "INT64"}, {"shape", {-1}}},
        {{"name", "echo_flags"}, {"datatype", "INT8"}}}}};
  for (const char* path :
       {"/v2/models/resnet", "/v2/models/resnet/versions/3"}) {
    const HttpReply reply = Get(http_port_, path);
    EXPECT_EQ(reply.status, 200) << path;
    EXPECT_EQ(reply.json(), metadata) << path << ": " << reply.body;
  }

  struct Refusal {
    std::string method;
    std::string path;
    long status;
    std::string error;  // in the JSON error; not checked when empty
  };
  const Refusal refusals[] = {
      {"GET", "/v2/models/vgg", 404, "unknown model 'vgg'"},
      {"GET", "/v2/models/vgg/ready", 404, "unknown model 'vgg'"},
      {"GET", "/v2/models/resnet/versions/4", 404,
       "unknown version '4' of model 'resnet'"},
      {"GET", "/v2/models/resnet/versions/4/ready", 404, "unknown version"},
      {"GET", "/v2/models/resnet/3", 404, "expected /v2/models/<name>"},
      {"GET", "/v2/models/", 404, "expected /v2/models/<name>"},
      {"GET", "/v2/models/resnet/infer", 405, "inference is POST"},
      {"POST", "/v2/models/resnet/ready", 405, "use GET"},
      {"DELETE", "/v2/models/resnet", 405, ""},
      {"POST", "/v2/health/ready", 405, ""},
      {"GET", "/v2/health", 404, ""},
  };
  for (const Refusal& r : refusals) {
    const HttpReply reply = r.method == "POST"
                                ? Http(http_port_, "POST", r.path, "{}")
                                : Http(http_port_, r.method, r.path);
    EXPECT_EQ(reply.status, r.status) << r.method << " " << r.path;
    if (!r.error.empty()) {
      EXPECT_THAT(reply.json().value("error", ""), HasSubstr(r.error))
          << r.method << " " << r.path << ": " << reply.body;
    }
  }
  StopServing();
}

// A JSON call gives, bit for bit, what Predict gives for the same values;
// requested outputs limit and order the reply; one info record per call,
// and the metrics count each protocol's calls apart.
TEST_F(RestE2eTest, InferGivesPredictsBytes) {
  StartServing({kFakeInputs, kOpenInferenceOn, kHttpOnAnyPort});
  const CallValues values(5);
  qv_serving::PredictReply expected;
  ASSERT_TRUE(
      qv_->Predict(Context().get(), PredictRequestOf(values), &expected).ok());
  const std::vector<std::string> model_order = {"echo_x", "echo_ids",
                                                "echo_flags"};

  Json body = InferBody(values);
  const HttpReply all = Infer(body.dump());
  ASSERT_EQ(all.status, 200) << all.body;
  const Json reply = all.json();
  EXPECT_EQ(reply["model_name"], "resnet");
  EXPECT_EQ(reply["model_version"], "3");
  EXPECT_EQ(reply["id"], "call-9");
  ASSERT_EQ(reply["outputs"].size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const Json& output = reply["outputs"][i];
    EXPECT_EQ(output["name"], model_order[i]);
    EXPECT_EQ(BytesOf(output["data"], output["datatype"]),
              expected.result(static_cast<int>(i)).data())
        << output.dump();
    EXPECT_EQ(
        output["shape"].get<std::vector<int64_t>>(),
        std::vector<int64_t>(
            expected.result(static_cast<int>(i)).tensor_shape().dims().begin(),
            expected.result(static_cast<int>(i)).tensor_shape().dims().end()));
  }

  body["outputs"] = {{{"name", "echo_flags"}}, {{"name", "echo_x"}}};
  const HttpReply some =
      Infer(body.dump(), "/v2/models/resnet/versions/3/infer");
  ASSERT_EQ(some.status, 200) << some.body;
  ASSERT_EQ(some.json()["outputs"].size(), 2u);
  EXPECT_EQ(some.json()["outputs"][0]["name"], "echo_flags");
  EXPECT_EQ(BytesOf(some.json()["outputs"][1]["data"], "FP32"),
            expected.result(0).data());

  ASSERT_TRUE(daemon_->WaitForOutput("ModelInfer resnet answered in", 2));
  EXPECT_EQ(CountOccurrences(daemon_->Output(), "(v2-rest)"), 2u);
  EXPECT_EQ(CountOccurrences(daemon_->Output(), "run Predict finished"), 1u);

  EXPECT_EQ(Infer("{}").status, 400);
  const std::string metrics = Get(http_port_, "/metrics").body;
  EXPECT_THAT(
      metrics,
      HasSubstr(
          R"(quarvel_serving_calls_total{code="OK",protocol="v2-rest"} 2)"));
  EXPECT_THAT(
      metrics,
      HasSubstr(
          R"(quarvel_serving_calls_total{code="INVALID_ARGUMENT",protocol="v2-rest"} 1)"));
  EXPECT_THAT(
      metrics,
      HasSubstr(R"(quarvel_serving_calls_total{code="OK",protocol="qv"} 1)"));
  StopServing();
}

// Each bad request gets its status and a JSON error that names what was
// wrong; none reaches the engine.
TEST_F(RestE2eTest, BadRequestsAreRefusedWithWhatWasWrong) {
  StartServing({kFakeInputs, kOpenInferenceOn, kHttpOnAnyPort});
  const Json good = InferBody(CallValues(2));
  const auto with = [&good](const std::function<void(Json&)>& change) {
    Json body = good;
    change(body);
    return body.dump();
  };
  std::string nested = R"({"inputs": [{"name": "x", "datatype": "FP32", )"
                       R"("shape": [2, 3], "data": )";
  for (int i = 0; i < 40; ++i) nested += "[";
  for (int i = 0; i < 40; ++i) nested += "]";
  nested += "}]}";
  struct Case {
    const char* what;
    std::string path;
    std::string body;
    long status;
    std::string error;
  };
  const std::string infer = "/v2/models/resnet/infer";
  const std::vector<Case> cases = {
      {"wrong model", "/v2/models/vgg/infer", good.dump(), 404,
       "unknown model 'vgg'"},
      {"wrong version", "/v2/models/resnet/versions/4/infer", good.dump(), 404,
       "unknown version '4' of model 'resnet'"},
      {"unknown input", infer,
       with([](Json& b) { b["inputs"][0]["name"] = "flag"; }), 400,
       "unknown input 'flag': the model takes 'x', 'ids', 'flags'"},
      {"missing input", infer, with([](Json& b) { b["inputs"].erase(2); }), 400,
       "missing input 'ids'"},
      {"wrong datatype", infer,
       with([](Json& b) { b["inputs"][0]["datatype"] = "INT32"; }), 400,
       "input 'flags': sent INT32, but the model expects INT8"},
      {"float data for an integer input", infer,
       with([](Json& b) { b["inputs"][2]["data"][0] = 1.5; }), 400,
       "input 'ids': data value 0 is not an integer, as INT64 takes"},
      {"value out of range", infer,
       with([](Json& b) { b["inputs"][0]["data"][1] = 300; }), 400,
       "input 'flags': value 1 of int_contents is out of the range of INT8"},
      {"too few values", infer, with([](Json& b) {
         b["inputs"][1]["data"] = {1, 2, 3};
       }),
       400, "input 'x': contents hold 3 values"},
      {"element count overflow", infer, with([](Json& b) {
         b["inputs"][2]["shape"] = {int64_t{1} << 40, int64_t{1} << 40};
       }),
       400, "has more elements than fit in 64 bits"},
      {"no shape", infer, with([](Json& b) { b["inputs"][2].erase("shape"); }),
       400, "input 'ids' has no \"shape\""},
      {"unknown output", infer, with([](Json& b) {
         b["outputs"] = {{{"name", "echo_y"}}};
       }),
       400, "unknown output 'echo_y' requested"},
      {"not JSON", infer, "{\"inputs\": [", 400, "the body is not JSON"},
      {"an array", infer, "[]", 400, "an array as the body"},
      {"a string", infer, "\"inputs\"", 400, "a string as the body"},
      {"no inputs", infer, "{\"id\": \"1\"}", 400, "no \"inputs\" array"},
      {"nested too deep", infer, nested, 400, "deeper than 32 levels"},
  };
  for (const Case& c : cases) {
    const HttpReply reply = Infer(c.body, c.path);
    EXPECT_EQ(reply.status, c.status) << c.what << ": " << reply.body;
    EXPECT_THAT(reply.json().value("error", ""), HasSubstr(c.error))
        << c.what << ": " << reply.body;
  }
  // A body past 64 MiB is refused before it is read; the next call is
  // answered as usual.
  const HttpReply large = Infer(std::string((64u << 20) + 1, ' '));
  EXPECT_EQ(large.status, 413) << large.body;
  EXPECT_THAT(large.json().value("error", ""), HasSubstr("67108864 bytes"));
  EXPECT_EQ(CountOccurrences(daemon_->Output(), "ExecuteModel begin"), 0u);
  EXPECT_EQ(Infer(good.dump()).status, 200);
  StopServing();
}

// REST and Predict callers side by side, each on its own values: every
// answer is exactly its own call's.
TEST_F(RestE2eTest, RestAndPredictSideBySideUnderLoad) {
  StartServing({kFakeInputs, kOpenInferenceOn, kHttpOnAnyPort});
  constexpr int kCallers = 3;
  constexpr int kCallsEach = 25;
  std::vector<std::future<int>> failures;
  for (int caller = 0; caller < kCallers; ++caller) {
    failures.push_back(std::async(std::launch::async, [this, caller] {
      int failed = 0;
      for (int call = 0; call < kCallsEach; ++call) {
        const CallValues values(caller * 100 + call);
        const HttpReply reply = Infer(InferBody(values).dump());
        const Json outputs = reply.json().value("outputs", Json::array());
        if (reply.status != 200 || outputs.size() != 3 ||
            BytesOf(outputs[0]["data"], "FP32") !=
                std::string(reinterpret_cast<const char*>(values.x.data()),
                            24) ||
            BytesOf(outputs[1]["data"], "INT64") !=
                std::string(reinterpret_cast<const char*>(values.ids.data()),
                            16)) {
          ++failed;
        }
      }
      return failed;
    }));
    failures.push_back(std::async(std::launch::async, [this, caller] {
      int failed = 0;
      for (int call = 0; call < kCallsEach; ++call) {
        const CallValues values(caller * 100 + call + 50);
        qv_serving::PredictReply reply;
        if (!qv_->Predict(Context().get(), PredictRequestOf(values), &reply)
                 .ok() ||
            reply.result_size() != 3 ||
            reply.result(0).data() !=
                std::string(reinterpret_cast<const char*>(values.x.data()),
                            24)) {
          ++failed;
        }
      }
      return failed;
    }));
  }
  for (auto& failed : failures) EXPECT_EQ(failed.get(), 0);
  EXPECT_TRUE(daemon_->WaitForOutput("(v2-rest)", kCallers * kCallsEach));
  StopServing();
  EXPECT_EQ(CountOccurrences(daemon_->Output(), "(v2-rest)"),
            static_cast<size_t>(kCallers * kCallsEach));
}

// REST readiness is gRPC's: not reachable before the port opens, ready
// while serving, and not ready once SIGTERM has come, while the call in
// the engine finishes and is answered and a new one is refused with 503.
TEST_F(RestE2eTest, ReadinessAgreesWithHealthUntilShutdown) {
  StartServing({kFakeInputs, kOpenInferenceOn, kHttpOnAnyPort,
                "QUARVEL_FAKE_EXECUTE=sleep:2000",
                "QUARVEL_FAKE_RELEASE_MODEL=slow:4000"});
  EXPECT_EQ(Get(http_port_, "/v2/health/ready").status, 200);
  EXPECT_EQ(GrpcServerReady(), std::optional<bool>(true));
  EXPECT_EQ(Health(), grpc::health::v1::HealthCheckResponse::SERVING);

  const CallValues values(3);
  std::future<HttpReply> call = std::async(
      std::launch::async, [&] { return Infer(InferBody(values).dump()); });
  ASSERT_TRUE(daemon_->WaitForOutput("fake engine: ExecuteModel begin"));
  ASSERT_TRUE(daemon_->SendSignal(SIGTERM));
  const HttpReply in_flight = call.get();
  EXPECT_EQ(in_flight.status, 200) << in_flight.body;

  ASSERT_TRUE(daemon_->WaitForOutput("fake engine: ReleaseModel 1"));
  const HttpReply ready = Get(http_port_, "/v2/health/ready");
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.json(), Json({{"ready", false}}));
  EXPECT_EQ(Get(http_port_, "/v2/models/resnet/ready").status, 503);
  EXPECT_EQ(GrpcServerReady(), std::optional<bool>(false));
  EXPECT_EQ(Health(), grpc::health::v1::HealthCheckResponse::NOT_SERVING);
  const HttpReply late = Infer(InferBody(values).dump());
  EXPECT_EQ(late.status, 503) << late.body;
  EXPECT_TRUE(daemon_->ExitsWithZero());
}

// Before the model is in, the HTTP port is not open: nothing says ready.
TEST_F(RestE2eTest, NothingAnswersBeforeTheModelIsIn) {
  const int http_port = testutil::PickFreePort();
  std::vector<std::string> arguments =
      testutil::ModelArguments("resnet", model_path_);
  arguments.push_back("--port=" + std::to_string(testutil::PickFreePort()));
  DaemonProcess daemon(
      arguments,
      {kFakeInputs, kOpenInferenceOn, "QUARVEL_FAKE_LOAD=slow:3000",
       "QUARVEL_HTTP_ADDRESS=127.0.0.1:" + std::to_string(http_port)});
  ASSERT_TRUE(daemon.WaitForOutput("fake engine: LoadModelFromFile"));
  EXPECT_EQ(Get(http_port, "/v2/health/ready").status, 0);
  ASSERT_TRUE(daemon.WaitForOutput("QV Serving listening on"))
      << daemon.Output();
  EXPECT_EQ(Get(http_port, "/v2/health/ready").status, 200);
  ASSERT_TRUE(daemon.SendSignal(SIGTERM));
  EXPECT_TRUE(daemon.ExitsWithZero());
}

// Without open inference the listener serves the metrics and the model
// metadata, as it did before REST, under either name, and no other route.
TEST_F(RestE2eTest, WithoutOpenInferenceOnlyMetricsAndMetadata) {
  StartServing({kFakeInputs, "QUARVEL_METRICS_ADDRESS=127.0.0.1:0"});
  EXPECT_EQ(Get(http_port_, "/v2/models/resnet").status, 200);
  EXPECT_EQ(Get(http_port_, "/metrics").status, 200);
  EXPECT_EQ(Get(http_port_, "/v2/health/ready").status, 404);
  EXPECT_EQ(Get(http_port_, "/v2/models/resnet/ready").status, 404);
  EXPECT_EQ(Http(http_port_, "POST", "/v2/models/resnet/infer", "{}").status,
            405);
  StopServing();
}

// Addresses the listener cannot take stop the start with exit 1 and a
// message naming the variable (both, when they disagree).
TEST_F(RestE2eTest, BadAddressesFailTheStart) {
  struct Case {
    std::vector<std::string> environment;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"QUARVEL_HTTP_ADDRESS=127.0.0.1:8080",
        "QUARVEL_METRICS_ADDRESS=127.0.0.1:9464"},
       "QUARVEL_HTTP_ADDRESS=127.0.0.1:8080 and "
       "QUARVEL_METRICS_ADDRESS=127.0.0.1:9464 disagree"},
      {{"QUARVEL_HTTP_ADDRESS=8080"}, "QUARVEL_HTTP_ADDRESS=\"8080\""},
      {{"QUARVEL_HTTP_ADDRESS=localhost:8080"}, "is not an IPv4 address"},
      {{"QUARVEL_HTTP_ADDRESS=127.1:8080"}, "is not an IPv4 address"},
      {{"QUARVEL_HTTP_ADDRESS=::1:8080"}, "is not an IPv4 address"},
      {{"QUARVEL_METRICS_ADDRESS=127.0.0.1:65536"}, "is not a port number"},
      {{"QUARVEL_HTTP_ADDRESS=127.0.0.1:+80"}, "is not a port number"},
      // A documentation address, on no interface of this host.
      {{"QUARVEL_HTTP_ADDRESS=198.51.100.1:9464"}, "cannot serve HTTP on"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> environment = c.environment;
    environment.push_back(kFakeInputs);
    DaemonProcess daemon({"--port=" + std::to_string(testutil::PickFreePort()),
                          "--model_name=resnet", "--model_path=" + model_path_},
                         environment);
    EXPECT_TRUE(daemon.ExitsWith(1)) << c.message;
    EXPECT_THAT(daemon.Output(), HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
