// Start-up discovery over a temporary model repository, with the session
// and the fake engine behind it. Each case runs in a forked child, as the
// session is a process-wide singleton.
#include "serving/core/version_control/version_controller.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include "server_test_helpers.h"
#include "tests/support/stderr_capture.h"

namespace quarvel {
namespace serving {
namespace {

using testutil::AppearInOrder;
using testutil::CountOccurrences;
using testutil::RunInForkedChild;
using testutil::StderrCapture;

// A failed stat is recorded without stopping the caller. info starts zeroed, so the result is then
// 0.
time_t ModifyTime(const std::string& path) {
  struct stat info {};
  EXPECT_EQ(stat(path.c_str(), &info), 0) << path;
  return info.st_mtime;
}

// ASSERT_TRUE in a helper returns from the helper alone, so a test body goes on even if the
// session did not open; the recorded failure still makes the forked child exit with 1. Call it
// inside the child, because the session it opens is process-wide.
void OpenDevice() {
  fake_engine::SetScript({});
  ASSERT_TRUE(Session::Instance().CreatDeviceSession("Oribex", 0).ok());
}

TEST(VersionControllerTest, LoadsTheModelFileOfTheVersionDirectory) {
  struct PathCase {
    const char* suffix;  // appended to the version directory's path
    // What the expected file name has between version_path() and "resnet". The suffix "/" gives
    // "//", because the path's own slash is kept and another is added before the file name.
    const char* file_separator;
  };
  for (const PathCase& path_case : {PathCase{"", "/"}, PathCase{"/", "//"}}) {
    SCOPED_TRACE(std::string("model path suffix \"") + path_case.suffix + "\"");
    EXPECT_TRUE(RunInForkedChild([&] {
      ModelRepository repository;
      // Numbered subdirectories of the version are not looked at.
      mkdir((repository.version_path() + "/4").c_str(), 0755);
      // Read after the mkdir above, which changes the directory's own modification time. Read
      // earlier, the value could be a second behind the one the controller logs.
      const time_t mtime = ModifyTime(repository.version_path());
      OpenDevice();
      const std::string model_path =
          repository.version_path() + path_case.suffix;
      VersionController controller(model_path, "resnet");
      // Capture starts after the session and the controller exist, so the log holds what Run()
      // wrote and nothing from the set-up.
      StderrCapture capture;
      const Status status = controller.Run();
      const std::string log = capture.Finish();
      ASSERT_TRUE(status.ok()) << status.message() << log;
      EXPECT_EQ(status.message(), "");
      EXPECT_EQ(fake_engine::RecordedCalls().loaded_files,
                std::vector<std::string>{repository.version_path() +
                                         path_case.file_separator + "resnet"});
      // Stops the body on a wrong count, since the next line indexes models()[0].
      ASSERT_EQ(controller.models().size(), 1u);
      EXPECT_EQ(controller.models()[0]->model_version, "3");
      EXPECT_TRUE(AppearInOrder(
          log,
          {"model_name = resnet", "model_path = " + model_path,
           "model_version = 3", "last_update_time = " + std::to_string(mtime),
           "Session Warmup finished"}));
    }));
  }
}

TEST(VersionControllerTest, MissingModelPathFailsBeforeWarmup) {
  EXPECT_TRUE(RunInForkedChild([] {
    testutil::TempDirectory root;
    OpenDevice();
    // The temporary root is empty, so the parent folders are missing as well as the last
    // component.
    const std::string model_path = root.path() + "/models/resnet/3";
    VersionController controller(model_path, "resnet");
    StderrCapture capture;
    const Status status = controller.Run();
    const std::string log = capture.Finish();
    EXPECT_EQ(status.code(), inference::FAILED);
    EXPECT_EQ(status.message(), "");
    EXPECT_EQ(CountOccurrences(log, "Model Path Not Exist!"), 1u) << log;
    // The next record names the path and the reason.
    EXPECT_TRUE(AppearInOrder(
        log, {"Model Path Not Exist!", "the model path " + model_path +
                                           " cannot be found: No such file "
                                           "or directory"}))
        << log;
    // That record is written when a QuarvelModel is constructed, so a count of 0 together with an
    // empty models() shows that the run ended before a model was made.
    EXPECT_EQ(CountOccurrences(log, "init quarvel model"), 0u) << log;
    EXPECT_TRUE(fake_engine::RecordedCalls().loaded_files.empty());
    EXPECT_TRUE(controller.models().empty());
  }));
}

TEST(VersionControllerTest, RegularFileAsModelPathFailsInWarmup) {
  EXPECT_TRUE(RunInForkedChild([] {
    ModelRepository repository;
    // An existing regular file gets past the existence check. The model name is then appended to
    // it, giving "<version path>/resnet/resnet", which cannot be opened because its parent is no
    // directory.
    const std::string file_path = repository.version_path() + "/resnet";
    OpenDevice();
    VersionController controller(file_path, "resnet");
    StderrCapture capture;
    const Status status = controller.Run();
    const std::string log = capture.Finish();
    EXPECT_EQ(status.code(), inference::FAILED);
    // The engine's own message comes back unchanged.
    EXPECT_EQ(status.message(),
              "fake engine: cannot read model file " + file_path + "/resnet");
    // The model is listed even though its load failed, so a non-empty models() does not mean that
    // Run() succeeded.
    EXPECT_EQ(controller.models().size(), 1u);
    EXPECT_TRUE(AppearInOrder(
        log,
        {"init quarvel model", "LoadModelFromFile Time Cost # ",
         "Load graph model failed, file name is " + file_path + "/resnet"}));
    EXPECT_EQ(CountOccurrences(log, "Model Path Not Exist!"), 0u);
  }));
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
