// Running the tools as child processes in tests: one-shot commands with
// captured output, and the baseline server for the length of a test suite.
#ifndef QUARVEL_TOOLS_TESTS_SUPPORT_CHILD_PROCESS_H_
#define QUARVEL_TOOLS_TESTS_SUPPORT_CHILD_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace quarvel {
namespace tools {
namespace testing {

struct CommandResult {
  int exit_code = -1;  // -1 when the command was killed by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] with the arguments, waits (killing it after 120 s), and
// returns its exit code and what it printed.
CommandResult RunCommand(const std::vector<std::string>& argv);

// A quarvel-baseline process on a free loopback port.
class BaselineProcess {
 public:
  // Starts the server and waits for its "listening" line; nullptr (with the
  // reason in *error) if it does not come within 20 s.
  static std::unique_ptr<BaselineProcess> Start(bool locked, std::string* error);
  // Stops the server if it still runs.
  ~BaselineProcess();
  BaselineProcess(const BaselineProcess&) = delete;
  BaselineProcess& operator=(const BaselineProcess&) = delete;

  const std::string& address() const { return address_; }
  // Sends the signal and returns the exit code (-1 if killed by a signal).
  int StopWith(int signal_number);

 private:
  BaselineProcess(pid_t pid, int stdout_fd) : pid_(pid), stdout_fd_(stdout_fd) {}
  pid_t pid_;
  int stdout_fd_;
  std::string address_;
};

// A fresh directory under the test's temporary directory.
std::string MakeTempDir();

}  // namespace testing
}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_TESTS_SUPPORT_CHILD_PROCESS_H_
