/*
 * Gives tests loopback HTTP exchanges, scratch directories, log parsing and child processes. The
 * socket helpers report trouble through their return value, an empty string or port 0, while the
 * directory and log helpers record a gtest failure and still return, so a returned path alone does
 * not prove that the file was made. Paths from a TempDirectory, including the one WriteFakeModel
 * returns, last only as long as that object. RunInForkedChild carries gtest's failure state across
 * the process boundary as an exit code, which the parent turns back into an assertion result.
 */
#include "test_support.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "raw_http2.h"

namespace quarvel {
namespace testutil {

std::string HttpExchange(int port, const std::string& request,
                         std::chrono::seconds quiet_limit) {
  const int fd = ConnectToLoopback(port);
  if (fd < 0) return std::string();
  const timeval timeout{static_cast<time_t>(quiet_limit.count()), 0};
  // The limit applies to each recv, not to the whole exchange, so a server that keeps sending may
  // take longer in all. A limit of zero would mean waiting without end.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  std::string response;
  // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
  // would end the test program. After a short send or a failed shutdown nothing is read and the
  // result is empty.
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
          static_cast<ssize_t>(request.size()) &&
      shutdown(fd, SHUT_WR) == 0) {
    char chunk[4096];
    // A close gives 0, a timeout or reset gives -1; each ends the loop and keeps the bytes already
    // received.
    for (ssize_t n; (n = recv(fd, chunk, sizeof(chunk), 0)) > 0;) {
      response.append(chunk, static_cast<size_t>(n));
    }
  }
  close(fd);
  return response;
}

int PickFreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  // The port has to be released before the caller can bind it, and nothing reserves it in between.
  close(fd);
  return port;
}

TempDirectory::TempDirectory() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
      "/quarvel-test-XXXXXX";
  // mkdtemp overwrites the X's in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
    return;
  }
  path_ = buffer.data();
}

TempDirectory::~TempDirectory() {
  if (path_.empty()) return;
  // The overload taking an error_code reports failures without throwing, which matters because an
  // exception leaving a destructor ends the program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDirectory::MakeDirectories(
    const std::string& relative_dir) const {
  const std::string full_path = path_ + "/" + relative_dir;
  std::error_code error;
  std::filesystem::create_directories(full_path, error);
  if (error) ADD_FAILURE() << "mkdir " << full_path << ": " << error.message();
  return full_path;
}

std::string TempDirectory::WriteFile(const std::string& relative_file,
                                     const std::string& contents) const {
  const std::string full_path = path_ + "/" + relative_file;
  // Opening a file creates no folders, so its parent must exist; WriteFakeModel calls
  // MakeDirectories first for this reason.
  std::ofstream file(full_path, std::ios::binary);
  file << contents;
  if (!file) ADD_FAILURE() << "cannot write " << full_path;
  return full_path;
}

std::string WriteFakeModel(const TempDirectory& repository,
                           const std::string& name,
                           const std::string& version) {
  const std::string version_dir = "models/" + name + "/" + version;
  const std::string full_path = repository.MakeDirectories(version_dir);
  repository.WriteFile(version_dir + "/" + name, "model bytes");
  return full_path;
}

std::vector<double> LoggedMilliseconds(const std::string& log,
                                       const std::string& label) {
  const std::string head = label + "# ";
  const std::string tail = " ms ---------------------";
  std::vector<double> times;
  for (size_t at = log.find(head); at != std::string::npos;
       at = log.find(head, at + head.size())) {
    const size_t start = at + head.size();
    const size_t end = log.find(tail, start);
    const size_t line_end = log.find('\n', start);
    // A tail found past the newline belongs to a later line. On a last line with no newline,
    // line_end is npos, the largest size_t, so the line still passes.
    if (end == std::string::npos || end > line_end) {
      ADD_FAILURE() << "unterminated time line at: " << log.substr(at, 80);
      continue;
    }
    const std::string number = log.substr(start, end - start);
    // Significant digits: the mantissa's digits after its leading zeros.
    std::string mantissa_digits;
    for (char c : number.substr(0, number.find_first_of("eE"))) {
      if (std::isdigit(static_cast<unsigned char>(c))) mantissa_digits += c;
    }
    // "0.00123457" gives 000123457 and then 123457, six digits, which passes; "1234.567" keeps
    // seven and fails. For "0" the search gives npos and everything is erased, leaving zero
    // digits, which passes.
    mantissa_digits.erase(0, mantissa_digits.find_first_not_of('0'));
    char* parsed_end = nullptr;
    const double value = std::strtod(number.c_str(), &parsed_end);
    // strtod must consume the whole text. An empty number would meet that condition too, so it is
    // tested separately.
    if (number.empty() || parsed_end != number.c_str() + number.size() ||
        mantissa_digits.size() > 6) {
      ADD_FAILURE() << "malformed time \"" << number << "\"";
      continue;
    }
    times.push_back(value);
  }
  return times;
}

::testing::AssertionResult AppearInOrder(
    const std::string& text, const std::vector<std::string>& needles) {
  size_t from = 0;
  for (const std::string& needle : needles) {
    const size_t at = text.find(needle, from);
    if (at == std::string::npos) {
      return ::testing::AssertionFailure()
             << "\"" << needle << "\" missing"
             << (from > 0 ? " after the needles before it" : "") << " in:\n"
             << text;
    }
    // Searching on from the end of the match means needles cannot overlap: "ab" then "b" fails on
    // the text "ab".
    from = at + needle.size();
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult RunInForkedChild(const std::function<void()>& body,
                                            std::chrono::milliseconds timeout) {
  // Output still buffered at the fork would be copied into the child and printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) {
    return ::testing::AssertionFailure() << "fork: " << std::strerror(errno);
  }
  if (child == 0) {
    int exit_code = 0;
    try {
      body();
      // The child inherits the current test's result, so a failure recorded before the fork also
      // gives exit code 1.
      exit_code = ::testing::Test::HasFailure() ? 1 : 0;
    } catch (const std::exception& error) {
      std::printf("uncaught exception in child: %s\n", error.what());
      exit_code = 2;
    }
    // _exit does not flush stdio, so the child's failure messages would be lost without this.
    std::fflush(stdout);
    std::fflush(stderr);
    // _exit: the child must not run the parent's exit handlers or report
    // results as if it were the test program.
    _exit(exit_code);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // WNOHANG returns 0 while the child runs, so the loop can check the deadline between polls.
    const pid_t reaped = waitpid(child, &status, WNOHANG);
    if (reaped == child) break;
    if (reaped < 0 && errno != EINTR) {
      return ::testing::AssertionFailure()
             << "waitpid: " << std::strerror(errno);
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(child, SIGKILL);
      // This wait blocks until the killed child is reaped, so no zombie is left behind.
      waitpid(child, &status, 0);
      return ::testing::AssertionFailure() << "child still running after "
                                           << timeout.count() << " ms; killed";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Checked first because WEXITSTATUS has a meaning only for a child that exited normally.
  if (WIFSIGNALED(status)) {
    return ::testing::AssertionFailure()
           << "child killed by signal " << WTERMSIG(status);
  }
  if (WEXITSTATUS(status) != 0) {
    return ::testing::AssertionFailure()
           << "child failed (exit " << WEXITSTATUS(status)
           << "); its failures are printed above";
  }
  return ::testing::AssertionSuccess();
}

}  // namespace testutil
}  // namespace quarvel
