// The daemon's allocator settings are compiled in: the daemon started with
// no allocator variables runs jemalloc with them, as jemalloc's own
// statistics at exit show.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "daemon_process.h"

namespace quarvel {
namespace {

using ::testing::HasSubstr;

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

}  // namespace
}  // namespace quarvel
