/*
 * Starts the tools with posix_spawn and gives tests their exit codes and output. A one-shot
 * command writes to files in a fresh temporary directory, is polled until it exits or runs out of
 * time, and has its files read back and deleted. The baseline server writes to a pipe instead, and
 * its first line supplies the address for clients. From then on the BaselineProcess object owns
 * the process id and the pipe's read end, until StopWith or the destructor ends the server and
 * reaps it.
 */
#include "tools/tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace quarvel {
namespace tools {
namespace testing {
namespace {

constexpr auto kCommandLimit = std::chrono::seconds(120);
constexpr int kStartLimitMs = 20000;

// The pointers refer into argv's own strings, so argv must stay alive and unchanged until the
// spawn call returns. The closing null marks the end of the list for the new process.
std::vector<char*> ArgvPointers(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream contents;
  contents << in.rdbuf();
  return contents.str();
}

// Exit codes are 0 to 255, so -1 cannot be confused with one.
int ExitCodeOf(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
}

}  // namespace

std::string MakeTempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/quarvel-tools-XXXXXX";
  // mkdtemp replaces the X's in place, so pattern holds the real path afterwards. An empty return
  // means that no directory was made.
  if (mkdtemp(pattern.data()) == nullptr) return "";
  return pattern;
}

CommandResult RunCommand(const std::vector<std::string>& argv) {
  CommandResult result;
  const std::string dir = MakeTempDir();
  const std::string out_path = dir + "/stdout";
  const std::string err_path = dir + "/stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Files rather than pipes: the child can print any amount without blocking while the parent does
  // nothing but wait.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args = ArgvPointers(argv);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path. It returns an error number, and
  // on failure exit_code keeps its default of -1.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.err = "cannot start " + argv[0];
    return result;
  }
  const auto limit = std::chrono::steady_clock::now() + kCommandLimit;
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > limit) {
      kill(pid, SIGKILL);
      // Reaps the killed child and fills status, which then decodes to -1.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.exit_code = ExitCodeOf(status);
  result.out = ReadWholeFile(out_path);
  result.err = ReadWholeFile(err_path);
  std::remove(out_path.c_str());
  std::remove(err_path.c_str());
  // rmdir removes only empty directories, so both files must go first.
  rmdir(dir.c_str());
  return result;
}

std::unique_ptr<BaselineProcess> BaselineProcess::Start(bool locked, std::string* error) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of other children. The copy that dup2 places on stdout
  // does not inherit the flag, so the server can still write.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = "pipe failed";
    return nullptr;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  std::vector<std::string> argv = {QUARVEL_BASELINE_BIN, "--port", "0"};
  if (locked) argv.push_back("--locked");
  std::vector<char*> args = ArgvPointers(argv);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held this end open, a server that died early would never show up as end of
  // file on the read end.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    *error = "cannot start " + argv[0];
    return nullptr;
  }
  // Takes ownership here, so the early returns below stop the server and close the pipe through
  // the destructor.
  std::unique_ptr<BaselineProcess> process(new BaselineProcess(pid, pipe_fds[0]));
  std::string line;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartLimitMs);
  while (line.find('\n') == std::string::npos) {
    pollfd ready = {pipe_fds[0], POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        limit - std::chrono::steady_clock::now());
    char buffer[256];
    ssize_t got = 0;
    // The order matters: read runs only once poll reports something, so it cannot block past the
    // deadline. A read of 0 means the server closed its output.
    if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0 ||
        (got = read(pipe_fds[0], buffer, sizeof(buffer))) <= 0) {
      *error = "the baseline did not report a listening port; it printed: " + line;
      return nullptr;  // the destructor stops it
    }
    line.append(buffer, static_cast<size_t>(got));
  }
  const std::string marker = "listening on ";
  const size_t at = line.find(marker);
  if (at == std::string::npos) {
    *error = "unexpected first line from the baseline: " + line;
    return nullptr;
  }
  const size_t start = at + marker.size();
  // "listening on host:4000\n" gives "host:4000": the address starts after the 13-character marker
  // and ends at a space or newline.
  process->address_ = line.substr(start, line.find_first_of(" \n", start) - start);
  return process;
}

int BaselineProcess::StopWith(int signal_number) {
  if (pid_ <= 0) return -1;
  kill(pid_, signal_number);
  int status = 0;
  waitpid(pid_, &status, 0);
  // Clearing the id makes a second call return -1 and the destructor do nothing, so a reused
  // process id is not signalled and the pipe is not closed twice.
  pid_ = 0;
  close(stdout_fd_);
  return ExitCodeOf(status);
}

BaselineProcess::~BaselineProcess() {
  if (pid_ > 0) StopWith(SIGTERM);
}

}  // namespace testing
}  // namespace tools
}  // namespace quarvel
