/*
 * Starts a program with its standard error going into a pipe, reads that pipe to its end and then
 * waits for the child. The order matters: waiting first could hang, since a child blocked on a
 * full pipe never exits.
 */
#include "child_process.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace quarvel::log_testing {
namespace {

// The pointers lead into `texts`, which must stay alive and unmodified while they are used; the
// closing null marks the end of the list for posix_spawn.
std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::vector<std::string>& envp) {
  ChildResult result;
  int ends[2];
  if (pipe(ends) != 0) return result;
  // posix_spawn takes non-const char pointers, hence the copies.
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = envp;
  std::vector<char*> argument_pointers = PointersTo(arguments);
  std::vector<char*> environment_pointers = PointersTo(environment);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
  posix_spawn_file_actions_addclose(&actions, ends[0]);
  posix_spawn_file_actions_addclose(&actions, ends[1]);
  pid_t& pid = result.pid;
  const int spawned =
      posix_spawn(&pid, arguments[0].c_str(), &actions, nullptr,
                  argument_pointers.data(), environment_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must go before the read loop, or read would never see end of file.
  close(ends[1]);
  if (spawned == 0) {
    char buffer[4096];
    for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
      result.standard_error.append(buffer, static_cast<size_t>(n));
    }
  }
  close(ends[0]);
  if (spawned == 0 && waitpid(pid, &result.wait_status, 0) != pid) {
    result.wait_status = -1;
  }
  return result;
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  // "a\nb" gives "a" and "b"; "a\n" gives just "a", with no empty element after the break.
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

}  // namespace quarvel::log_testing
