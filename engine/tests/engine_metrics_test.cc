// The engine's metrics as the daemon's listener serves them: rendered by
// RenderMetrics in Prometheus's text format.
//
// The listener's variables are read as a session opens, and the metrics
// they switch on are the process's until the process ends; so every test
// that keeps them runs in a process of its own, a re-run of this binary (the
// threadsafe death-test style).
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "qv_inference.h"
#include "script_models.h"
#include "test_images.h"

namespace quarvel {
namespace inference {
namespace test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

// The listener's name and its older one; either switches the metrics on.
constexpr char kAddressVariable[] = "QUARVEL_HTTP_ADDRESS";
constexpr char kOlderAddressVariable[] = "QUARVEL_METRICS_ADDRESS";
constexpr char kIdentitySource[] = "def forward(self, x):\n    return x\n";
// Its empty output cannot travel in a reply, so every call fails.
constexpr char kUnsendableSource[] =
    "def forward(self, x):\n    return x[0:0]\n";

// A rendering of the metrics: every sample by its series
// ("name{label="value",...}", labels as the exposition writes them).
struct Scrape {
  std::map<std::string, double> samples;
};

Scrape ScrapeMetrics(InferSession& session) {
  std::string text;
  const Status status = session.RenderMetrics(text);
  EXPECT_TRUE(status.ok()) << status.message();
  Scrape scrape;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t space = line.rfind(' ');
    scrape.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return scrape;
}

// The samples whose series starts with `prefix`.
std::map<std::string, double> SamplesOf(const Scrape& scrape,
                                        const std::string& prefix) {
  std::map<std::string, double> found;
  for (const auto& [series, value] : scrape.samples) {
    if (series.rfind(prefix, 0) == 0) found.emplace(series, value);
  }
  return found;
}

// Runs `body`, then ends the process: with status 0 when every check in
// it passed, else 1 with the failed checks on standard error. A death
// test's child reports to no listener, hence the collecting here.
[[noreturn]] void RunChecksAndExit(const std::function<void()>& body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter reporter(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS,
        &results);
    body();
  }
  int failed = 0;
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& result = results.GetTestPartResult(i);
    if (!result.failed()) continue;
    ++failed;
    std::fprintf(stderr, "%s:%d: %s\n",
                 result.file_name() ? result.file_name() : "?",
                 result.line_number(), result.message());
  }
  std::fflush(stderr);
  // At once: the metrics thread still serves, and must not race the
  // destructors of static objects.
  ExitNow(failed == 0 ? 0 : 1);
}

// Runs `body` in a new process and expects every check in it to pass.
void InOwnProcess(const std::function<void()>& body) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunChecksAndExit(body), ::testing::ExitedWithCode(0), "");
}

std::shared_ptr<InferSession> OpenSession() {
  return InferSession::CreateSession("Oribex", 0);
}

uint32_t Load(InferSession& session, const std::string& path) {
  uint32_t id = 0;
  const Status status = session.LoadModelFromFile(path, id);
  EXPECT_TRUE(status.ok()) << status.message();
  return id;
}

TestTensor Floats16() {
  return TestTensor::Of<float>(kTypeFloat32, {16}, std::vector<float>(16, 1));
}

StatusCode RunTensors(InferSession& session, uint32_t id,
                      std::vector<TestTensor> tensors) {
  TestReply reply;
  return session.ExecuteModel(id, TestRequest(std::move(tensors)), reply)
      .code();
}

StatusCode RunImages(InferSession& session, uint32_t id,
                     std::vector<std::string> images) {
  TestReply reply;
  return session
      .ExecuteModel(id, TestImagesRequest({TestImages(0, std::move(images))}),
                    TestRequest(), reply)
      .code();
}

class EngineMetricsTest : public ::testing::Test {
 protected:
  ScopedEnv devices_{"QUARVEL_VISIBLE_DEVICES", std::nullopt};
  ScopedEnv address_{kAddressVariable, std::nullopt};
  ScopedEnv older_address_{kOlderAddressVariable, std::nullopt};
};

// Each ExecuteModel path and outcome lands on its own counter, the bytes and
// durations beside it.
TEST_F(EngineMetricsTest, CountsEachPathAndOutcome) {
  InOwnProcess([] {
    ScopedEnv address(kAddressVariable, "127.0.0.1:0");
    const std::shared_ptr<InferSession> session = OpenSession();
    ASSERT_NE(session, nullptr);

    const uint32_t identity = Load(*session, SaveScriptModel(kIdentitySource));
    const uint32_t unsendable =
        Load(*session, SaveScriptModel(kUnsendableSource));
    const std::string jpeg = EncodeJpeg(2, 2, GradientRgb(2, 2));
    const double jpeg_bytes = static_cast<double>(jpeg.size());
    const std::string garbage = "not an image";

    EXPECT_EQ(RunTensors(*session, identity, {Floats16()}), SUCCESS);
    EXPECT_EQ(RunTensors(*session, identity, {Floats16()}), SUCCESS);
    EXPECT_EQ(RunTensors(*session, identity, {Floats16(), Floats16()}),
              INVALID_INPUTS);
    EXPECT_EQ(RunTensors(*session, unsendable, {Floats16()}), FAILED);
    EXPECT_EQ(RunImages(*session, identity, {jpeg}), SUCCESS);
    EXPECT_EQ(RunImages(*session, identity, {garbage}), INVALID_INPUTS);
    EXPECT_EQ(RunImages(*session, unsendable, {jpeg}), FAILED);
    EXPECT_EQ(RunImages(*session, unsendable, {jpeg}), FAILED);

    const Scrape scrape = ScrapeMetrics(*session);
    const std::map<std::string, double> expected = {
        {R"(quarvel_engine_executions_total{outcome="success",path="tensor"})",
         2},
        {R"(quarvel_engine_executions_total{outcome="invalid_inputs",path="tensor"})",
         1},
        {R"(quarvel_engine_executions_total{outcome="failed",path="tensor"})",
         1},
        {R"(quarvel_engine_executions_total{outcome="success",path="images"})",
         1},
        {R"(quarvel_engine_executions_total{outcome="invalid_inputs",path="images"})",
         1},
        {R"(quarvel_engine_executions_total{outcome="failed",path="images"})",
         2},
        // Every call's inputs: 64 bytes per tensor of 16 floats.
        {R"(quarvel_engine_input_bytes_total{path="tensor"})", 5 * 64},
        {R"(quarvel_engine_input_bytes_total{path="images"})",
         3 * jpeg_bytes + static_cast<double>(garbage.size())},
        // Successful calls' outputs: the tensor back, a 2x2 RGB image.
        {R"(quarvel_engine_output_bytes_total{path="tensor"})", 2 * 64},
        {R"(quarvel_engine_output_bytes_total{path="images"})", 2 * 2 * 3},
        {R"(quarvel_engine_execution_duration_seconds_count{path="tensor"})",
         2},
        {R"(quarvel_engine_execution_duration_seconds_count{path="images"})",
         1},
        {R"(quarvel_engine_execution_duration_seconds_bucket{path="tensor",le="+Inf"})",
         2},
        // Decoded: the good image, and the same one twice for the model
        // that then fails; the garbage is refused before decoding ends.
        {"quarvel_engine_image_decode_duration_seconds_count", 3},
        {"quarvel_engine_model_load_duration_seconds_count", 2},
        {R"(quarvel_engine_build_info{libtorch=")" QUARVEL_LIBTORCH_VERSION
         R"(",version=")" QUARVEL_VERSION R"("})",
         1},
    };
    for (const auto& [series, value] : expected) {
      const auto found = scrape.samples.find(series);
      if (found == scrape.samples.end()) {
        ADD_FAILURE() << "no " << series << " on /metrics";
      } else {
        EXPECT_DOUBLE_EQ(found->second, value) << series;
      }
    }
    const std::map<std::string, double> tensor_buckets = SamplesOf(
        scrape,
        "quarvel_engine_execution_duration_seconds_bucket{path=\"tensor\"");
    EXPECT_THAT(tensor_buckets, SizeIs(19));  // 100 µs to 60 s, and +Inf
    EXPECT_EQ(
        tensor_buckets.count(
            R"(quarvel_engine_execution_duration_seconds_bucket{path="tensor",le="0.0001"})"),
        1u);
    EXPECT_EQ(
        tensor_buckets.count(
            R"(quarvel_engine_execution_duration_seconds_bucket{path="tensor",le="60"})"),
        1u);
  });
}

// model_info shows each loaded model while it is loaded, by release of the
// model and by release of the device.
TEST_F(EngineMetricsTest, ShowsLoadedModelsUntilReleased) {
  InOwnProcess([] {
    // The older name alone switches them on too.
    ScopedEnv address(kOlderAddressVariable, "127.0.0.1:0");
    const std::shared_ptr<InferSession> session = OpenSession();
    ASSERT_NE(session, nullptr);
    const std::string first_file = SaveScriptModel(kIdentitySource);
    const std::string second_file = SaveScriptModel(kIdentitySource);
    const uint32_t first = Load(*session, first_file);
    const uint32_t second = Load(*session, second_file);
    const auto info = [](const std::string& file, uint32_t id) {
      return "quarvel_engine_model_info{device=\"0\",file=\"" + file +
             "\",model_id=\"" + std::to_string(id) + "\"}";
    };
    const std::string models = "quarvel_engine_model_info{";

    EXPECT_EQ(SamplesOf(ScrapeMetrics(*session), models),
              (std::map<std::string, double>{{info(first_file, first), 1},
                                             {info(second_file, second), 1}}));
    ASSERT_TRUE(session->ReleaseModel(first).ok());
    EXPECT_EQ(SamplesOf(ScrapeMetrics(*session), models),
              (std::map<std::string, double>{{info(second_file, second), 1}}));
    ASSERT_TRUE(session->ReleaseDevice().ok());
    EXPECT_THAT(SamplesOf(ScrapeMetrics(*session), models), IsEmpty());
  });
}

// A second session records into the first one's metrics.
TEST_F(EngineMetricsTest, LaterSessionsShareTheMetrics) {
  InOwnProcess([] {
    ScopedEnv address(kAddressVariable, "127.0.0.1:0");
    const std::shared_ptr<InferSession> first = OpenSession();
    ASSERT_NE(first, nullptr);
    const std::shared_ptr<InferSession> second = OpenSession();
    ASSERT_NE(second, nullptr);
    const uint32_t id = Load(*second, SaveScriptModel(kIdentitySource));
    EXPECT_EQ(RunTensors(*second, id, {Floats16()}), SUCCESS);
    EXPECT_EQ(
        ScrapeMetrics(*first).samples
            [R"(quarvel_engine_executions_total{outcome="success",path="tensor"})"],
        1);
  });
}

// Without either variable the engine keeps no metrics, and says so.
TEST_F(EngineMetricsTest, KeepsNoneWhenUnset) {
  InOwnProcess([] {
    const std::shared_ptr<InferSession> session = OpenSession();
    ASSERT_NE(session, nullptr);
    const uint32_t id = Load(*session, SaveScriptModel(kIdentitySource));
    EXPECT_EQ(RunTensors(*session, id, {Floats16()}), SUCCESS);
    std::string text;
    const Status status = session->RenderMetrics(text);
    EXPECT_EQ(status.code(), FAILED);
    EXPECT_THAT(status.message(), HasSubstr("keeps no metrics"));
    EXPECT_THAT(text, IsEmpty());
  });
}

}  // namespace
}  // namespace test
}  // namespace inference
}  // namespace quarvel
