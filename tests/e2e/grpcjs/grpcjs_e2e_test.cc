// The daemon called from grpc-js, which learns the service through server
// reflection alone (reflection_client.js). The driver installs the client's
// npm packages when they are missing, starts the daemon over the fake
// engine, and runs the client against it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>

#include "daemon_process.h"
#include "test_support.h"

namespace quarvel {
namespace serving {
namespace {

using testutil::DaemonProcess;

// npm may fetch packages over a slow link.
constexpr std::chrono::minutes kInstallTimeout{4};

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

TEST(GrpcJsE2eTest, LearnsTheServiceByReflectionAndCallsIt) {
  const std::string client_dir = QUARVEL_GRPCJS_DIR;
  if (!IsDirectory(client_dir + "/node_modules")) {
    DaemonProcess install(
        {"ci", "--no-audit", "--no-fund", "--prefix", client_dir}, {},
        QUARVEL_NPM);
    ASSERT_TRUE(install.ExitsWithZero(kInstallTimeout));
  }

  testutil::TempDirectory repository;
  std::unique_ptr<DaemonProcess> daemon;
  int port = 0;
  ASSERT_TRUE(testutil::StartListening(
      testutil::ModelArguments(
          "resnet", testutil::WriteFakeModel(repository, "resnet", "3")),
      {}, &daemon, &port));

  DaemonProcess client({client_dir + "/reflection_client.js",
                        "127.0.0.1:" + std::to_string(port)},
                       {}, QUARVEL_NODE);
  EXPECT_TRUE(client.ExitsWithZero());

  ASSERT_TRUE(daemon->SendSignal(SIGTERM));
  EXPECT_TRUE(daemon->ExitsWithZero());
  EXPECT_TRUE(testutil::AppearInOrder(
      daemon->Output(), {"Finish call service Eval", "TestService call"}));
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
