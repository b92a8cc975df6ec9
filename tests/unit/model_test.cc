// The model record's log line and the version text taken from a model path.
#include "serving/core/version_control/model.h"

#include <string>

#include "gtest/gtest.h"
#include "qv_log.h"
#include "serving/core/version_control/version_controller.h"
#include "tests/support/stderr_capture.h"

namespace quarvel {
namespace serving {
namespace {

TEST(QuarvelModelTest, StoresTheValuesAndLogsThemInOrder) {
  // The level array is shared by the process, so the old value is saved and put back. Setting info
  // here makes the test independent of the level in force before.
  const int saved_threshold = g_qv_submodule_log_levels[kSubmoduleServing];
  g_qv_submodule_log_levels[kSubmoduleServing] = kLogLevelInfo;
  testutil::StderrCapture capture;
  const QuarvelModel model("resnet", "/srv/models/resnet/3", "3", 1234567890);
  // Finish() flushes queued records, so it runs before the level is restored.
  const std::string log = capture.Finish();
  g_qv_submodule_log_levels[kSubmoduleServing] = saved_threshold;

  EXPECT_EQ(model.model_name, "resnet");
  EXPECT_EQ(model.model_path, "/srv/models/resnet/3");
  EXPECT_EQ(model.model_version, "3");
  EXPECT_EQ(model.last_update_time, 1234567890);
  // The newline in the needle pins the end of the record, and the exact count rules out a second
  // copy.
  EXPECT_EQ(testutil::CountOccurrences(
                log,
                "init quarvel model, model_name = resnet, model_path = "
                "/srv/models/resnet/3, model_version = 3, last_update_time = "
                "1234567890\n"),
            1u)
      << log;
}

// One trailing slash is dropped, then the text after the last remaining slash is the version.
// "a//" becomes "a/", with nothing after its slash, so the result is empty.
TEST(GetVersionFromPathTest, LastComponentAfterOneTrailingSlash) {
  const struct {
    std::string path;
    std::string version;
  } kCases[] = {
      {"/srv/models/resnet/3", "3"},
      {"/srv/models/resnet/3/", "3"},
      {"/srv/models/resnet/latest", "latest"},
      {"models/resnet/12", "12"},
      {"resnet", "resnet"},
      {"resnet/", "resnet"},
      {"/", ""},
      {"a//", ""},
      {"/3", "3"},
      // Callers never pass an empty path; it must not read out of bounds.
      {"", ""},
  };
  // The streamed path tells which row failed, and the remaining rows still run.
  for (const auto& version_case : kCases) {
    EXPECT_EQ(GetVersionFromPath(version_case.path), version_case.version)
        << version_case.path;
  }
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
