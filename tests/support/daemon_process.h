// Runs the daemon binary as a child process over the fake engine, with its
// standard output and standard error captured, for tests that must meet the
// real process: its listening port, its signals and its exit status; and
// starts one on a free port, waiting until it listens.
//
// Ownership: a DaemonProcess owns its child. The destructor kills a child
// that is still running and reaps it, so no test leaves a daemon behind,
// also when it fails half-way. The child also gets SIGKILL if the test
// process dies first.
#ifndef QUARVEL_TESTS_SUPPORT_DAEMON_PROCESS_H_
#define QUARVEL_TESTS_SUPPORT_DAEMON_PROCESS_H_

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quarvel {
namespace testutil {

// Long enough for a loaded 2-core machine; tests never wait this long when
// things go right.
inline constexpr std::chrono::milliseconds kProcessTimeout{60000};

// The daemon binary of this build, and the folder of the fake engine.
std::string DaemonBinaryPath();
std::string FakeEngineDir();

// Which engine library the daemon loads: the fake one, through
// LD_LIBRARY_PATH, or the real one beside the binary.
enum class Engine { kFake, kReal };

// The child's standard input, output and error.
enum class Streams {
  kCaptured,     // input inherited; output and error captured (Output())
  kErrorUnread,  // the same, but standard error goes into a pipe that is
                 // never read, as with a supervisor that stopped reading
  kClosed,       // all three closed, as a shell's `<&- >&- 2>&-` leaves them
};

class DaemonProcess {
 public:
  // Starts program (the daemon binary when empty) with arguments (argv[0]
  // excluded). The child's environment is this process's, minus any
  // QUARVEL_FAKE_* and QUARVEL_LOG_* settings (so that every record is
  // written, in the text layout), with LD_LIBRARY_PATH starting with the fake
  // engine's folder for Engine::kFake and extra_environment ("NAME=value")
  // added last, each replacing an inherited variable of its name.
  explicit DaemonProcess(const std::vector<std::string>& arguments,
                         const std::vector<std::string>& extra_environment = {},
                         const std::string& program = "",
                         Engine engine = Engine::kFake,
                         Streams streams = Streams::kCaptured);
  ~DaemonProcess();

  DaemonProcess(const DaemonProcess&) = delete;
  DaemonProcess& operator=(const DaemonProcess&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Waits until needle has appeared at least `occurrences` times in the
  // captured output; false after the timeout or once the output has ended
  // without it.
  bool WaitForOutput(const std::string& needle, int occurrences = 1,
                     std::chrono::milliseconds timeout = kProcessTimeout);

  // Everything the child wrote so far, standard output and error together.
  std::string Output() const;

  bool SendSignal(int signal_number);

  // The child's wait status once it has ended, or nothing after the timeout
  // (the child is then left running, for the destructor to kill).
  std::optional<int> WaitForExit(
      std::chrono::milliseconds timeout = kProcessTimeout);

  // Succeeds when the child ends by itself with exit status `exit_status`
  // within the timeout; the failure message carries the child's output.
  ::testing::AssertionResult ExitsWith(
      int exit_status, std::chrono::milliseconds timeout = kProcessTimeout);
  ::testing::AssertionResult ExitsWithZero(
      std::chrono::milliseconds timeout = kProcessTimeout) {
    return ExitsWith(0, timeout);
  }

 private:
  void DrainOutput(int read_fd);

  pid_t pid_ = -1;
  int unread_error_fd_ = -1;  // Streams::kErrorUnread: the pipe's read end
  std::optional<int> wait_status_;  // set once the child is reaped
  std::thread reader_;              // copies the child's output into output_

  mutable std::mutex mutex_;  // guards output_ and output_ended_
  std::condition_variable output_changed_;
  std::string output_;
  bool output_ended_ = false;
};

// The daemon's arguments that serve the model in `version_dir` as `name`.
std::vector<std::string> ModelArguments(const std::string& name,
                                        const std::string& version_dir);

// The line the daemon logs once it listens on host:port.
std::string ListeningLine(int port, const std::string& host = "0.0.0.0");

// How StartListening runs the daemon, beyond its arguments and environment.
struct LaunchOptions {
  Engine engine = Engine::kFake;
  // A program to run the daemon under, with its own arguments first (such
  // as valgrind or prlimit): the daemon's path and arguments follow them.
  // Empty: the daemon itself.
  std::vector<std::string> wrapper;
  // The host its listening line names: QUARVEL_LISTEN_ADDRESS's, if the
  // environment sets one.
  std::string host = "0.0.0.0";
  // How long it may take to listen, or to end once it did not.
  std::chrono::milliseconds timeout = kProcessTimeout;
};

// Starts the daemon with "--port=<port>" and `arguments` on a port picked
// free, and `environment` as for DaemonProcess, and waits for its listening
// line. A port that someone else takes between the pick and the daemon's
// bind ends the daemon with "The serving server create failed"; it is
// tried again on another port, three attempts in all. On success `daemon`
// owns the listening child and `port` is its port; on failure (no port, a
// daemon that ends otherwise or neither listens nor ends in time) the
// message carries the daemon's output.
::testing::AssertionResult StartListening(
    const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment,
    std::unique_ptr<DaemonProcess>* daemon, int* port,
    const LaunchOptions& options = {});

// The port of the HTTP listener (metrics, metadata, REST) from the line the
// daemon logs when it opens it on 127.0.0.1; 0 when the log has none.
int LoggedHttpPort(const std::string& log);

}  // namespace testutil
}  // namespace quarvel

#endif  // QUARVEL_TESTS_SUPPORT_DAEMON_PROCESS_H_
