// Child process of log_crash_test: logs numbered info records, then ends the
// way its argument says, so the test can see which records reached standard
// error.
//
//   quarvel_log_crash_helper segv|abort|term|exit|stalled COUNT
//
// segv writes through a null pointer, abort calls std::abort, term raises
// SIGTERM, exit returns from main. stalled logs into a pipe nobody reads
// while the process prepares to exit (see LogStalledThenExit).
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "qv_log.h"

namespace {

// Standard error goes into a pipe of the helper's own, which it does not
// read, while a thread logs `count` records; once that thread is held up,
// the process prepares to exit with a 100 ms grace. When the thread is done,
// what the pipe took is copied to the real standard error, which becomes
// standard error again for the library's last warning at exit.
int LogStalledThenExit(int count) {
  const int real_error = dup(STDERR_FILENO);
  int ends[2];
  if (real_error < 0 || pipe(ends) != 0) return 2;
  dup2(ends[1], STDERR_FILENO);
  close(ends[1]);
  std::thread logger([count] {
    for (int i = 0; i < count; ++i) {
      QV_LOG(quarvel::kSubmoduleServing, quarvel::kLogLevelInfo)
          << "record " << i;
    }
  });
  // Far longer than filling the pipe and the library's buffers takes.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  quarvel::LogWriter::PrepareForExit(std::chrono::milliseconds(100));
  logger.join();
  quarvel::LogWriter::Flush();  // drops what is left: nothing waits in it
  fcntl(ends[0], F_SETFL, O_NONBLOCK);
  char buffer[65536];
  for (ssize_t n; (n = read(ends[0], buffer, sizeof buffer)) > 0;) {
    if (write(real_error, buffer, static_cast<size_t>(n)) != n) return 2;
  }
  dup2(real_error, STDERR_FILENO);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string end = argv[1];
  const int count = std::atoi(argv[2]);
  if (end == "stalled") return LogStalledThenExit(count);
  for (int i = 0; i < count; ++i) {
    QV_LOG(quarvel::kSubmoduleServing, quarvel::kLogLevelInfo)
        << "record " << i;
  }
  if (end == "segv") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  } else if (end == "abort") {
    std::abort();
  } else if (end == "term") {
    std::raise(SIGTERM);
  } else if (end != "exit") {
    return 2;
  }
  return 0;
}
