#include "daemon_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <regex>

#include "tests/support/stderr_capture.h"
#include "tests/support/test_support.h"

extern char** environ;

namespace quarvel {
namespace testutil {
namespace {

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Filters the inherited variables, then adds the library path, then the test's own settings. With
// "/opt/lib" inherited, the library path becomes "<fake folder>:/opt/lib" for kFake and stays
// "/opt/lib" for kReal.
std::vector<std::string> ChildEnvironment(
    const std::vector<std::string>& extra_environment, Engine engine) {
  std::vector<std::string> environment;
  std::string library_path =
      "LD_LIBRARY_PATH=" + (engine == Engine::kFake ? FakeEngineDir() : "");
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string variable(*entry);
    // The child's script and log settings come from the test alone.
    if (StartsWith(variable, "QUARVEL_FAKE_") ||
        StartsWith(variable, "QUARVEL_LOG_")) {
      continue;
    }
    // A variable the test sets replaces the inherited one.
    bool replaced = false;
    for (const std::string& extra : extra_environment) {
      const size_t equals = extra.find('=');
      // The compared prefix includes the "=", so "PORT=1" replaces "PORT=2" but leaves
      // "PORT_MAX=9". An entry without "=" replaces nothing.
      replaced =
          replaced || (equals != std::string::npos &&
                       StartsWith(variable, extra.substr(0, equals + 1)));
    }
    if (replaced) continue;
    if (StartsWith(variable, "LD_LIBRARY_PATH=")) {
      const std::string rest = variable.substr(std::strlen("LD_LIBRARY_PATH="));
      if (!rest.empty()) {
        // The colon is added just when a folder stands before it: the dynamic loader reads an
        // empty element as the current directory.
        library_path += (engine == Engine::kFake ? ":" : "") + rest;
      }
      continue;
    }
    environment.push_back(variable);
  }
  environment.push_back(library_path);
  environment.insert(environment.end(), extra_environment.begin(),
                     extra_environment.end());
  return environment;
}

// The pointers refer into texts, which must outlive them and stay unmodified until execve. The
// closing null marks the end of the array for execve.
std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

std::string DaemonBinaryPath() { return QUARVEL_SERVING_BINARY; }
std::string FakeEngineDir() { return QUARVEL_FAKE_ENGINE_DIR; }

DaemonProcess::DaemonProcess(const std::vector<std::string>& arguments,
                             const std::vector<std::string>& extra_environment,
                             const std::string& program, Engine engine,
                             Streams streams) {
  std::vector<std::string> argv_texts;
  argv_texts.push_back(program.empty() ? DaemonBinaryPath() : program);
  argv_texts.insert(argv_texts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environment =
      ChildEnvironment(extra_environment, engine);
  // Everything the child needs is built before fork: between fork and exec
  // only async-signal-safe calls are allowed.
  std::vector<char*> child_argv = PointersTo(argv_texts);
  std::vector<char*> child_environment = PointersTo(environment);

  int output_pipe[2];
  if (pipe2(output_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  int error_pipe[2] = {-1, -1};
  if (streams == Streams::kErrorUnread && pipe2(error_pipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    close(output_pipe[0]);
    close(output_pipe[1]);
    return;
  }
  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    switch (streams) {
      case Streams::kCaptured:
        dup2(output_pipe[1], 1);
        dup2(output_pipe[1], 2);
        break;
      case Streams::kErrorUnread:
        dup2(output_pipe[1], 1);
        dup2(error_pipe[1], 2);
        break;
      case Streams::kClosed:
        close(0);
        close(1);
        close(2);
        break;
    }
    execve(child_argv[0], child_argv.data(), child_environment.data());
    _exit(127);
  }
  close(output_pipe[1]);
  if (error_pipe[1] >= 0) close(error_pipe[1]);
  unread_error_fd_ = error_pipe[0];
  if (pid_ < 0) {
    ADD_FAILURE() << "fork: " << std::strerror(errno);
    close(output_pipe[0]);
    return;
  }
  reader_ = std::thread(&DaemonProcess::DrainOutput, this, output_pipe[0]);
}

DaemonProcess::~DaemonProcess() {
  if (pid_ > 0 && !wait_status_) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (reader_.joinable()) reader_.join();
  if (unread_error_fd_ >= 0) close(unread_error_fd_);
}

void DaemonProcess::DrainOutput(int read_fd) {
  char buffer[4096];
  for (;;) {
    const ssize_t count = read(read_fd, buffer, sizeof(buffer));
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    std::lock_guard<std::mutex> lock(mutex_);
    output_.append(buffer, static_cast<size_t>(count));
    output_changed_.notify_all();
  }
  close(read_fd);
  std::lock_guard<std::mutex> lock(mutex_);
  output_ended_ = true;
  output_changed_.notify_all();
}

// The predicate also turns true when the output ends, hence the second count, made while the lock
// is still held. Each check searches the whole output, so a needle split between two reads is
// found.
bool DaemonProcess::WaitForOutput(const std::string& needle, int occurrences,
                                  std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mutex_);
  return output_changed_.wait_for(lock, timeout, [&] {
    return CountOccurrences(output_, needle) >=
               static_cast<size_t>(occurrences) ||
           output_ended_;
  }) && CountOccurrences(output_, needle) >= static_cast<size_t>(occurrences);
}

std::string DaemonProcess::Output() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return output_;
}

bool DaemonProcess::SendSignal(int signal_number) {
  return pid_ > 0 && !wait_status_ && kill(pid_, signal_number) == 0;
}

// Polls every 10 ms and tries waitpid before looking at the clock, so a zero timeout still makes
// one check. After a reaped child, later calls return the stored status at once.
std::optional<int> DaemonProcess::WaitForExit(
    std::chrono::milliseconds timeout) {
  if (pid_ <= 0 || wait_status_) return wait_status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t reaped = waitpid(pid_, &status, WNOHANG);
    if (reaped == pid_) {
      wait_status_ = status;
      // The output ends with the child; collect all of it before answering.
      if (reader_.joinable()) reader_.join();
      return wait_status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

::testing::AssertionResult DaemonProcess::ExitsWith(
    int exit_status, std::chrono::milliseconds timeout) {
  const std::optional<int> status = WaitForExit(timeout);
  if (!status) {
    return ::testing::AssertionFailure()
           << "still running after " << timeout.count() << " ms; output:\n"
           << Output();
  }
  if (!WIFEXITED(*status) || WEXITSTATUS(*status) != exit_status) {
    return ::testing::AssertionFailure()
           << "wait status " << *status
           << (WIFSIGNALED(*status)
                   ? " (signal " + std::to_string(WTERMSIG(*status)) + ")"
                   : " (exit " + std::to_string(WEXITSTATUS(*status)) + ")")
           << "; output:\n"
           << Output();
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> ModelArguments(const std::string& name,
                                        const std::string& version_dir) {
  return {"--model_name=" + name, "--model_path=" + version_dir};
}

std::string ListeningLine(int port, const std::string& host) {
  return "QV Serving listening on " + host + ":" + std::to_string(port);
}

::testing::AssertionResult StartListening(
    const std::vector<std::string>& arguments,
    const std::vector<std::string>& environment,
    std::unique_ptr<DaemonProcess>* daemon, int* port,
    const LaunchOptions& options) {
  std::string program;
  std::vector<std::string> wrapper_arguments;
  if (!options.wrapper.empty()) {
    program = options.wrapper.front();
    wrapper_arguments.assign(options.wrapper.begin() + 1,
                             options.wrapper.end());
    wrapper_arguments.push_back(DaemonBinaryPath());
  }
  constexpr int kAttempts = 3;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    *port = PickFreePort();
    if (*port == 0) return ::testing::AssertionFailure() << "no free port";
    std::vector<std::string> child_arguments = wrapper_arguments;
    child_arguments.push_back("--port=" + std::to_string(*port));
    child_arguments.insert(child_arguments.end(), arguments.begin(),
                           arguments.end());
    *daemon = std::make_unique<DaemonProcess>(child_arguments, environment,
                                              program, options.engine);
    DaemonProcess& child = **daemon;
    if (!child.started()) {
      return ::testing::AssertionFailure() << "the daemon did not start";
    }
    if (child.WaitForOutput(ListeningLine(*port, options.host), 1,
                            options.timeout)) {
      return ::testing::AssertionSuccess();
    }
    if (!child.WaitForExit(options.timeout)) {
      return ::testing::AssertionFailure()
             << "neither listening nor ended after " << options.timeout.count()
             << " ms; output:\n"
             << child.Output();
    }
    if (CountOccurrences(child.Output(), "The serving server create failed") !=
        1) {
      return ::testing::AssertionFailure()
             << "ended without listening; output:\n"
             << child.Output();
    }
  }
  return ::testing::AssertionFailure()
         << "the port was taken in each of " << kAttempts
         << " attempts; last output:\n"
         << (*daemon)->Output();
}

int LoggedHttpPort(const std::string& log) {
  static const std::regex kOpened(
      "serving metrics at http://127\\.0\\.0\\.1:([0-9]+)/");
  std::smatch match;
  if (!std::regex_search(log, match, kOpened)) return 0;
  return std::stoi(match[1].str());
}

}  // namespace testutil
}  // namespace quarvel
