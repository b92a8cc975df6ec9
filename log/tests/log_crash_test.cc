// Info records are written by a background thread; these cases end the
// helper process right after it logged, by a real fatal signal or by exit,
// and check that every record still arrives, whole and in order.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <csignal>
#include <string>
#include <vector>

#include "child_process.h"

extern char** environ;

namespace quarvel::log_testing {
namespace {

std::vector<std::string> ThisEnvironment() {
  std::vector<std::string> environment;
  // The helper logs in the default layout, whatever this process was given.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    if (text.rfind("QUARVEL_LOG_", 0) != 0) environment.push_back(text);
  }
  return environment;
}

TEST(LogCrashTest, LastRecordsArriveWhateverEndsTheProcess) {
  constexpr int kRecords = 2000;
  const struct {
    const char* end;
    int signal;  // 0: exits with status 0
  } kCases[] = {
      {"segv", SIGSEGV},
      {"abort", SIGABRT},
      {"term", SIGTERM},
      {"exit", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.end);
    const ChildResult child =
        RunChild({QUARVEL_LOG_CRASH_HELPER, c.end, std::to_string(kRecords)},
                 ThisEnvironment());
    if (c.signal == 0) {
      EXPECT_TRUE(WIFEXITED(child.wait_status) &&
                  WEXITSTATUS(child.wait_status) == 0);
    } else if (WIFSIGNALED(child.wait_status)) {
      EXPECT_EQ(WTERMSIG(child.wait_status), c.signal);
    } else {
      // A sanitizer's own handler, which runs after the library's, reports
      // the fault and exits with a status of its own.
      EXPECT_TRUE(WIFEXITED(child.wait_status) &&
                  WEXITSTATUS(child.wait_status) != 0);
    }
    int next = 0;
    for (const std::string& line : SplitLines(child.standard_error)) {
      const size_t at = line.find("] record ");
      if (at == std::string::npos) continue;  // a sanitizer's report
      ASSERT_EQ(line.substr(at + 9), std::to_string(next)) << line;
      ++next;
    }
    EXPECT_EQ(next, kRecords) << child.standard_error.substr(0, 2000);
  }
}

// A reader that stops reading while the process prepares to exit: past the
// grace, records are dropped rather than waited for, every record either
// arrives whole and in order or is counted, and the count comes last.
TEST(LogCrashTest, RecordsAStalledReaderNeverTookAreCountedAtExit) {
  constexpr int kRecords = 20000;
  const ChildResult child =
      RunChild({QUARVEL_LOG_CRASH_HELPER, "stalled", std::to_string(kRecords)},
               ThisEnvironment());
  ASSERT_TRUE(WIFEXITED(child.wait_status) &&
              WEXITSTATUS(child.wait_status) == 0)
      << child.standard_error.substr(0, 2000);
  const std::vector<std::string> lines = SplitLines(child.standard_error);
  int next = 0;
  long long dropped = -1;
  for (const std::string& line : lines) {
    const size_t at = line.find("] record ");
    if (at != std::string::npos) {
      // A record cut off where the pipe was full ends its line early.
      if (line.substr(at + 9) != std::to_string(next)) continue;
      ++next;
      continue;
    }
    const size_t count_end = line.find(
        " log records were dropped while the process stopped: "
        "standard error was not being read");
    if (count_end == std::string::npos) continue;
    const size_t count_start = line.rfind("] ", count_end) + 2;
    dropped = std::stoll(line.substr(count_start, count_end - count_start));
  }
  EXPECT_GT(next, 0);
  ASSERT_GT(dropped, 0) << child.standard_error.substr(
      child.standard_error.size() > 2000 ? child.standard_error.size() - 2000
                                         : 0);
  EXPECT_EQ(next + dropped, kRecords);
  EXPECT_NE(lines.back().find("log records were dropped"), std::string::npos)
      << "the count is not the last line";
}

}  // namespace
}  // namespace quarvel::log_testing
