// The fixture of the engine tests that run models in a session of their
// own. Header-only and kept out of engine_test_support.h: it needs
// googletest, which the engine benchmarks that link that library do not.
#ifndef QUARVEL_ENGINE_TESTS_SESSION_FIXTURE_H_
#define QUARVEL_ENGINE_TESTS_SESSION_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "engine_test_support.h"
#include "qv_inference.h"

namespace quarvel {
namespace inference {
namespace test {

// Each test gets a fresh session on the CPU, whatever
// QUARVEL_VISIBLE_DEVICES says in the environment the tests run in. The
// session belongs to the test and closes with it.
class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override { OpenSession(); }

  // Settings read as the session opens (such as the image limits) must be
  // in place before this; a fixture that lets its tests set them first
  // overrides SetUp and calls this itself.
  void OpenSession() {
    session_ = InferSession::CreateSession("Oribex", 0);
    ASSERT_NE(session_, nullptr);
  }

  // Loads the model at `path`, which must load, and gives its id; what the
  // engine logged meanwhile goes to *log when given.
  uint32_t LoadOrFail(const std::string& path, std::string* log = nullptr) {
    std::optional<StderrCapture> capture;
    if (log != nullptr) capture.emplace();
    uint32_t id = 0;
    const Status status = session_->LoadModelFromFile(path, id);
    if (log != nullptr) *log = capture->Text();
    EXPECT_TRUE(status.ok()) << status.message();
    return id;
  }

  ScopedEnv devices_{"QUARVEL_VISIBLE_DEVICES", std::nullopt};
  std::shared_ptr<InferSession> session_;
};

}  // namespace test
}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_TESTS_SESSION_FIXTURE_H_
