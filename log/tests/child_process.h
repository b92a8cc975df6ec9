// Running a helper program as a child process and reading its standard error,
// for the log tests that need a process of their own (the environment is read
// before main; a crash ends the process).
#ifndef QUARVEL_LOG_TESTS_CHILD_PROCESS_H_
#define QUARVEL_LOG_TESTS_CHILD_PROCESS_H_

#include <sys/types.h>

#include <string>
#include <vector>

namespace quarvel::log_testing {

struct ChildResult {
  pid_t pid = -1;
  int wait_status = -1;  // as waitpid gives it; -1 if the child never ran
  std::string standard_error;
};

// Runs `argv` (argv[0] is the program's path) with the environment `envp`
// and waits for it, reading everything it writes to standard error.
ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::vector<std::string>& envp);

// `text` split at '\n'; text after the last line break is the last element.
std::vector<std::string> SplitLines(const std::string& text);

}  // namespace quarvel::log_testing

#endif  // QUARVEL_LOG_TESTS_CHILD_PROCESS_H_
