// The engine's metrics as a scraper sees them, over real HTTP connections to
// the listener the engine starts on 127.0.0.1, and what happens when the
// operator's address cannot be served.
//
// QUARVEL_METRICS_ADDRESS is read as a session opens, and the listener it
// starts is the process's until the process ends; so every test that starts
// one runs in a process of its own, a re-run of this binary (the threadsafe
// death-test style). The tests whose address is refused start nothing and
// run in the test process, which therefore never listens.
#include <arpa/inet.h>
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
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

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::UnorderedElementsAre;

constexpr char kAddressVariable[] = "QUARVEL_METRICS_ADDRESS";
constexpr char kIdentitySource[] = "def forward(self, x):\n    return x\n";
// Its empty output cannot travel in a reply, so every call fails.
constexpr char kUnsendableSource[] =
    "def forward(self, x):\n    return x[0:0]\n";

// The TCP sockets this process listens on, as "ADDRESS:PORT", read from
// /proc: the sockets among its open files that the kernel lists as
// listening. IPv6 addresses appear in the kernel's hexadecimal.
std::set<std::string> ListeningAddresses() {
  std::set<std::string> own_inodes;
  if (DIR* fds = opendir("/proc/self/fd")) {
    while (const dirent* entry = readdir(fds)) {
      char target[64] = {};
      const std::string link = std::string("/proc/self/fd/") + entry->d_name;
      if (readlink(link.c_str(), target, sizeof(target) - 1) <= 0) continue;
      const std::string text = target;
      if (text.rfind("socket:[", 0) == 0) {
        own_inodes.insert(text.substr(8, text.size() - 9));
      }
    }
    closedir(fds);
  }
  std::set<std::string> addresses;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // the column names
    while (std::getline(file, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid,
          timeouts, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >>
          retransmits >> uid >> timeouts >> inode;
      if (state != "0A" || own_inodes.count(inode) == 0) continue;  // LISTEN
      const size_t colon = local.find(':');
      const std::string host = local.substr(0, colon);
      const unsigned long port =
          std::stoul(local.substr(colon + 1), nullptr, 16);
      if (host.size() == 8) {
        in_addr address;
        address.s_addr = static_cast<in_addr_t>(std::stoul(host, nullptr, 16));
        addresses.insert(std::string(inet_ntoa(address)) + ":" +
                         std::to_string(port));
      } else {
        addresses.insert(host + ":" + std::to_string(port));
      }
    }
  }
  return addresses;
}

// The port of the one address this process listens on; 0 (with a test
// failure) when it listens on none or several.
int OnlyListeningPort() {
  const std::set<std::string> addresses = ListeningAddresses();
  EXPECT_THAT(addresses, SizeIs(1));
  if (addresses.size() != 1) return 0;
  const std::string& address = *addresses.begin();
  return std::stoi(address.substr(address.rfind(':') + 1));
}

// A socket listening on 127.0.0.1 at a port the kernel picked, which no
// one else can then listen on while it lives.
class ListeningSocket {
 public:
  ListeningSocket() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        listen(fd_, 1) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  ~ListeningSocket() { close(fd_); }
  ListeningSocket(const ListeningSocket&) = delete;
  ListeningSocket& operator=(const ListeningSocket&) = delete;

  int port() const { return port_; }

 private:
  int fd_;
  int port_ = 0;
};

std::string HttpGet(int port, const std::string& path) {
  return HttpExchange(port, "GET " + path + " HTTP/1.0\r\n\r\n");
}

// A scrape of /metrics: the status line, and every sample by its series
// ("name{label="value",...}", labels as the exposition writes them).
struct Scrape {
  std::string status_line;
  std::string content_type;
  std::map<std::string, double> samples;
};

Scrape ScrapeMetrics(int port) {
  const std::string response = HttpGet(port, "/metrics");
  Scrape scrape;
  std::istringstream lines(response);
  std::getline(lines, scrape.status_line);
  std::string line;
  while (std::getline(lines, line) && line != "\r") {
    const std::string header = "Content-Type: ";
    if (line.rfind(header, 0) == 0) {
      scrape.content_type = line.substr(header.size());
      if (!scrape.content_type.empty() && scrape.content_type.back() == '\r') {
        scrape.content_type.pop_back();
      }
    }
  }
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
  // _Exit: the metrics thread still serves, and must not race the
  // destructors of static objects.
  std::_Exit(failed == 0 ? 0 : 1);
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
};

// Each ExecuteModel path and outcome lands on its own counter, the bytes and
// durations beside it, and the listener is on 127.0.0.1 alone.
TEST_F(EngineMetricsTest, CountsEachPathAndOutcome) {
  InOwnProcess([] {
    ScopedEnv address(kAddressVariable, "127.0.0.1:0");
    StderrCapture capture;
    const std::shared_ptr<InferSession> session = OpenSession();
    ASSERT_NE(session, nullptr);
    const int port = OnlyListeningPort();
    ASSERT_NE(port, 0);
    EXPECT_THAT(ListeningAddresses(),
                ElementsAre("127.0.0.1:" + std::to_string(port)));
    EXPECT_THAT(capture.Text(),
                HasSubstr("serving metrics at http://127.0.0.1:" +
                          std::to_string(port) + "/metrics"));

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

    const Scrape scrape = ScrapeMetrics(port);
    EXPECT_THAT(scrape.status_line, HasSubstr(" 200 "));
    EXPECT_THAT(scrape.content_type, HasSubstr("text/plain"));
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
    ScopedEnv address(kAddressVariable, "127.0.0.1:0");
    const std::shared_ptr<InferSession> session = OpenSession();
    ASSERT_NE(session, nullptr);
    const int port = OnlyListeningPort();
    const std::string first_file = SaveScriptModel(kIdentitySource);
    const std::string second_file = SaveScriptModel(kIdentitySource);
    const uint32_t first = Load(*session, first_file);
    const uint32_t second = Load(*session, second_file);
    const auto info = [](const std::string& file, uint32_t id) {
      return "quarvel_engine_model_info{device=\"0\",file=\"" + file +
             "\",model_id=\"" + std::to_string(id) + "\"}";
    };
    const std::string models = "quarvel_engine_model_info{";

    EXPECT_EQ(SamplesOf(ScrapeMetrics(port), models),
              (std::map<std::string, double>{{info(first_file, first), 1},
                                             {info(second_file, second), 1}}));
    ASSERT_TRUE(session->ReleaseModel(first).ok());
    EXPECT_EQ(SamplesOf(ScrapeMetrics(port), models),
              (std::map<std::string, double>{{info(second_file, second), 1}}));
    ASSERT_TRUE(session->ReleaseDevice().ok());
    EXPECT_THAT(SamplesOf(ScrapeMetrics(port), models), IsEmpty());
  });
}

// A second session records into the first one's metrics, on its listener,
// and says so when it was given another address.
TEST_F(EngineMetricsTest, LaterSessionsShareTheListener) {
  InOwnProcess([] {
    ScopedEnv address(kAddressVariable, "127.0.0.1:0");
    const std::shared_ptr<InferSession> first = OpenSession();
    ASSERT_NE(first, nullptr);
    const int port = OnlyListeningPort();

    const ListeningSocket other;
    const std::string other_address =
        "127.0.0.1:" + std::to_string(other.port());
    ScopedEnv second_address(kAddressVariable, other_address);
    StderrCapture capture;
    const std::shared_ptr<InferSession> second = OpenSession();
    ASSERT_NE(second, nullptr);
    EXPECT_THAT(ErrorLines(capture.Text()), IsEmpty());
    const std::vector<std::string> warnings = WarningLines(capture.Text());
    ASSERT_THAT(warnings, SizeIs(1));
    EXPECT_THAT(warnings[0], HasSubstr(other_address + " is ignored"));

    const uint32_t id = Load(*second, SaveScriptModel(kIdentitySource));
    EXPECT_EQ(RunTensors(*second, id, {Floats16()}), SUCCESS);
    EXPECT_EQ(
        ScrapeMetrics(port).samples
            [R"(quarvel_engine_executions_total{outcome="success",path="tensor"})"],
        1);
    EXPECT_THAT(
        ListeningAddresses(),
        UnorderedElementsAre("127.0.0.1:" + std::to_string(other.port()),
                             "127.0.0.1:" + std::to_string(port)));
  });
}

// The metrics are at GET /metrics alone; the listener's other answers are
// http_listener_test's.
TEST_F(EngineMetricsTest, AnswersOnlyGetOfMetrics) {
  InOwnProcess([] {
    ScopedEnv address(kAddressVariable, "127.0.0.1:0");
    const std::shared_ptr<InferSession> session = OpenSession();
    ASSERT_NE(session, nullptr);
    const int port = OnlyListeningPort();
    struct Case {
      const char* request;
      const char* status_line;
    };
    const Case cases[] = {
        {"GET /metrics HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n",
         "HTTP/1.1 200 OK\r"},
        {"GET /metrics?debug=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r"},
        {"POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r"},
        {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found\r"},
        {"GET /metrics/x HTTP/1.0\r\n\r\n", "HTTP/1.1 404 Not Found\r"},
    };
    for (const Case& c : cases) {
      const std::string response = HttpExchange(port, c.request);
      EXPECT_EQ(response.substr(0, response.find('\n')), c.status_line)
          << c.request;
    }
    EXPECT_THAT(HttpGet(port, "/metrics"),
                HasSubstr("quarvel_engine_executions_total"));
  });
}

// The response's body: what follows the blank line after the headers.
std::string BodyOf(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? "" : response.substr(end + 4);
}

std::string StatusLineOf(const std::string& response) {
  return response.substr(0, response.find('\r'));
}

// Copies the model at `from` to `dir`/`relative`, making the directories.
std::string PlaceModel(const std::string& from, const std::string& dir,
                       const std::string& relative) {
  const std::filesystem::path to = std::filesystem::path(dir) / relative;
  std::filesystem::create_directories(to.parent_path());
  std::filesystem::copy_file(from, to);
  return to.string();
}

// The same listener describes each loaded model at /v2/models/<name>, its
// name and version taken from the path it was loaded from, in the V2
// model-metadata JSON, and forgets it once it is released.
TEST_F(EngineMetricsTest, DescribesLoadedModelsAtV2Paths) {
  InOwnProcess([] {
    ScopedEnv address(kAddressVariable, "127.0.0.1:0");
    const std::shared_ptr<InferSession> session = OpenSession();
    ASSERT_NE(session, nullptr);
    const int port = OnlyListeningPort();
    const std::string dir = TempFilePath("models");
    const std::string signed_model = SaveSignedModel(
        "def forward(self, x):\n    return x.sum(1), x.argmax(1)\n",
        R"({"format_version": 1,
            "inputs": [{"name": "features", "type": "QV_FLOAT32",
                        "shape": [-1, 4]}],
            "outputs": [{"name": "total", "type": "QV_FLOAT32", "shape": [-1]},
                        {"name": "best", "type": "QV_INT64", "shape": [-1]}]})");
    PlaceModel(signed_model, dir, "scorer/3/scorer");
    // The daemon's path for --model_path=.../scorer/3/ --model_name=scorer.
    const uint32_t scorer = Load(*session, dir + "/scorer/3//scorer");
    PlaceModel(SaveScriptModel("def forward(self, image, scale):\n"
                               "    return image, scale\n"),
               dir, "plain/7/plain");
    Load(*session, dir + "/plain/7/plain");

    const nlohmann::json scorer_metadata = {
        {"name", "scorer"},
        {"versions", {"3"}},
        {"platform", "pytorch_torchscript"},
        {"inputs",
         {{{"name", "features"}, {"datatype", "FP32"}, {"shape", {-1, 4}}}}},
        {"outputs",
         {{{"name", "total"}, {"datatype", "FP32"}, {"shape", {-1}}},
          {{"name", "best"}, {"datatype", "INT64"}, {"shape", {-1}}}}}};
    for (const char* path :
         {"/v2/models/scorer", "/v2/models/scorer/versions/3"}) {
      const std::string response = HttpGet(port, path);
      EXPECT_EQ(StatusLineOf(response), "HTTP/1.1 200 OK") << path;
      EXPECT_THAT(response, HasSubstr("Content-Type: application/json\r\n"));
      EXPECT_EQ(nlohmann::json::parse(BodyOf(response), nullptr, false),
                scorer_metadata)
          << path << ": " << BodyOf(response);
    }
    // Without a signature: the argument names, and outputs as many as the
    // return type fixes, with nothing else known.
    EXPECT_EQ(
        nlohmann::json::parse(BodyOf(HttpGet(port, "/v2/models/plain")),
                              nullptr, false),
        nlohmann::json(
            {{"name", "plain"},
             {"versions", {"7"}},
             {"platform", "pytorch_torchscript"},
             {"inputs", {{{"name", "image"}}, {{"name", "scale"}}}},
             {"outputs", {{{"name", "output_0"}}, {{"name", "output_1"}}}}}));

    struct NotFoundCase {
      std::string path;
      std::string error;
    };
    const std::string long_name(8000, 'n');
    const NotFoundCase not_found[] = {
        {"/v2/models/nothing", "no model named \"nothing\" is loaded"},
        {"/v2/models/scorer/versions/2",
         "model \"scorer\" has no version \"2\" loaded"},
        {"/v2/models/scorer/3", "expected /v2/models/<name> or"},
        {"/v2/models/", "expected /v2/models/<name> or"},
        {"/v2/models/" + long_name,
         "no model named \"" + long_name + "\" is loaded"},
    };
    for (const NotFoundCase& c : not_found) {
      const std::string response = HttpGet(port, c.path);
      EXPECT_EQ(StatusLineOf(response), "HTTP/1.1 404 Not Found") << c.path;
      const nlohmann::json error =
          nlohmann::json::parse(BodyOf(response), nullptr, false);
      ASSERT_TRUE(error.is_object()) << c.path << ": " << BodyOf(response);
      EXPECT_THAT(error.value("error", ""), HasSubstr(c.error)) << c.path;
    }
    EXPECT_EQ(StatusLineOf(HttpExchange(
                  port, "POST /v2/models/scorer HTTP/1.0\r\n\r\n")),
              "HTTP/1.1 405 Method Not Allowed");
    // Decoded, the NUL would cut the name short, to "scorer".
    EXPECT_EQ(StatusLineOf(HttpGet(port, "/v2/models/scorer%00junk")),
              "HTTP/1.1 400 Bad Request");

    EXPECT_TRUE(session->ReleaseModel(scorer).ok());
    EXPECT_EQ(StatusLineOf(HttpGet(port, "/v2/models/scorer")),
              "HTTP/1.1 404 Not Found");
  });
}

// An IPv6 address in brackets: the listener is on ::1 alone and answers
// there.
TEST_F(EngineMetricsTest, ListensOnABracketedIpv6Address) {
  InOwnProcess([] {
    ScopedEnv address(kAddressVariable, "[::1]:0");
    const std::shared_ptr<InferSession> session = OpenSession();
    ASSERT_NE(session, nullptr);
    const int port = OnlyListeningPort();
    EXPECT_THAT(ListeningAddresses(),
                ElementsAre("00000000000000000000000001000000:" +
                            std::to_string(port)));
    const int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 loopback{};
    loopback.sin6_family = AF_INET6;
    loopback.sin6_addr = in6addr_loopback;
    loopback.sin6_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(
        connect(fd, reinterpret_cast<sockaddr*>(&loopback), sizeof(loopback)),
        0);
    const std::string request = "GET /metrics HTTP/1.0\r\n\r\n";
    ASSERT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::string response;
    char chunk[4096];
    for (ssize_t n; (n = recv(fd, chunk, sizeof(chunk), 0)) > 0;) {
      response.append(chunk, static_cast<size_t>(n));
    }
    close(fd);
    EXPECT_THAT(response, HasSubstr("quarvel_engine_build_info"));
  });
}

// Without the variable the engine opens no port at all.
TEST_F(EngineMetricsTest, ListensOnNothingWhenUnset) {
  InOwnProcess([] {
    const std::shared_ptr<InferSession> session = OpenSession();
    ASSERT_NE(session, nullptr);
    const uint32_t id = Load(*session, SaveScriptModel(kIdentitySource));
    EXPECT_EQ(RunTensors(*session, id, {Floats16()}), SUCCESS);
    EXPECT_THAT(ListeningAddresses(), IsEmpty());
  });
}

// Opens a session with the variable set to `address`, expecting one error
// that contains `reason`, a session that runs, and no new listening socket.
void ExpectRunsWithoutMetrics(const std::string& address,
                              const std::string& reason) {
  const std::set<std::string> listening_before = ListeningAddresses();
  ScopedEnv env(kAddressVariable, address);
  StderrCapture capture;
  const std::shared_ptr<InferSession> session = OpenSession();
  ASSERT_NE(session, nullptr);
  const std::vector<std::string> errors = ErrorLines(capture.Text());
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_THAT(errors[0], HasSubstr(kAddressVariable));
  EXPECT_THAT(errors[0], HasSubstr(address));
  EXPECT_THAT(errors[0], HasSubstr(reason));
  EXPECT_THAT(errors[0], HasSubstr("runs without metrics"));
  EXPECT_THAT(capture.Text(), Not(HasSubstr("serving metrics")));

  const uint32_t id = Load(*session, SaveScriptModel(kIdentitySource));
  EXPECT_EQ(RunTensors(*session, id, {Floats16()}), SUCCESS);
  EXPECT_EQ(ListeningAddresses(), listening_before);
}

// A port another socket holds: the listener cannot start.
TEST_F(EngineMetricsTest, RunsWithoutMetricsOnABusyPort) {
  const ListeningSocket holder;
  ExpectRunsWithoutMetrics("127.0.0.1:" + std::to_string(holder.port()),
                           "cannot serve metrics");
}

struct BadAddressCase {
  const char* name;
  const char* address;
  const char* reason;  // in the error logged
};

void PrintTo(const BadAddressCase& c, std::ostream* os) { *os << c.address; }

class EngineMetricsAddressTest
    : public EngineMetricsTest,
      public ::testing::WithParamInterface<BadAddressCase> {};

// Addresses that are not one IPv4 address and port (a bare port would mean
// every interface), and one that is but that this host does not have.
TEST_P(EngineMetricsAddressTest, RunsWithoutMetrics) {
  ExpectRunsWithoutMetrics(GetParam().address, GetParam().reason);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineMetricsAddressTest,
    ::testing::Values(
        BadAddressCase{"NoPort", "127.0.0.1", "no \":PORT\""},
        BadAddressCase{"BarePort", "9464", "no \":PORT\""},
        BadAddressCase{"EmptyHost", ":9464", "is not an IPv4 address"},
        BadAddressCase{"HostName", "localhost:9464", "is not an IPv4 address"},
        BadAddressCase{"Ipv6WithoutBrackets", "::1:9464",
                       "is not an IPv4 address"},
        BadAddressCase{"BracketedIpv4", "[127.0.0.1]:9464",
                       "is not an IPv4 address"},
        BadAddressCase{"ShortIpv4", "127.1:9464", "is not an IPv4 address"},
        BadAddressCase{"EmptyPort", "127.0.0.1:", "is not a port number"},
        BadAddressCase{"PortTooLarge", "127.0.0.1:65536",
                       "is not a port number"},
        BadAddressCase{"PortSuffix", "127.0.0.1:9464s", "is not a port number"},
        BadAddressCase{"PortList", "127.0.0.1:9464,127.0.0.1:9465",
                       "is not an IPv4 address"},
        BadAddressCase{"SignedPort", "127.0.0.1:+9464", "is not a port number"},
        // A documentation address, on no interface of this host: binding
        // fails before anything is sent.
        BadAddressCase{"NotThisHost", "198.51.100.1:9464",
                       "cannot serve metrics"}),
    [](const ::testing::TestParamInfo<BadAddressCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace test
}  // namespace inference
}  // namespace quarvel
