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

}  // namespace
}  // namespace quarvel::log_testing
