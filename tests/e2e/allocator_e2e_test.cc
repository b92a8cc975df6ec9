// The daemon's allocator settings are compiled in: the daemon started with
// no allocator variables runs jemalloc with them, as jemalloc's own
// statistics at exit show; the engine gives the threads that run models an
// arena of their own in it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "daemon_process.h"
#include "test_support.h"

namespace quarvel {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(AllocatorE2eTest, TheDaemonRunsJemallocWithItsCompiledInSettings) {
  // stats_print only adds the report at exit; the options it lists are
  // those the program's own settings chose.
  testutil::DaemonProcess daemon({}, {"MALLOC_CONF=stats_print:true"});
  ASSERT_TRUE(daemon.started());
  EXPECT_TRUE(daemon.ExitsWithZero());
  const std::string output = daemon.Output();
  EXPECT_THAT(output, HasSubstr("jemalloc statistics"));
  EXPECT_THAT(output, HasSubstr("opt.narenas: 1\n"));
  EXPECT_THAT(output, HasSubstr("opt.oversize_threshold: 0\n"));
  EXPECT_THAT(output, HasSubstr("opt.background_thread: true"));
  EXPECT_THAT(output, HasSubstr("opt.thp: \"always\""));
}

#ifdef QUARVEL_DIGITS_MODEL_DIR
// The engine, loaded by the daemon as built, finds the daemon's jemalloc
// and moves the threads that run models to an arena of their own before
// the port opens (the signed model's warm-up runs on them).
TEST(AllocatorE2eTest, TheEngineGivesTheThreadsThatRunModelsAnArenaOfTheirOwn) {
  testutil::DaemonProcess daemon(
      {"--model_path=" QUARVEL_DIGITS_MODEL_DIR, "--model_name=digits",
       "--port=" + std::to_string(testutil::PickFreePort())},
      {"QUARVEL_NUM_THREADS=2"}, "", testutil::Engine::kReal);
  ASSERT_TRUE(daemon.WaitForOutput("QV Serving listening on"))
      << daemon.Output();
  EXPECT_THAT(daemon.Output(),
              HasSubstr("the threads that run models allocate from a "
                        "jemalloc arena of their own"));
  EXPECT_THAT(daemon.Output(), Not(HasSubstr("keep the allocator's shared")));
  daemon.SendSignal(SIGTERM);
  EXPECT_TRUE(daemon.ExitsWithZero());
}
#endif

}  // namespace
}  // namespace quarvel
