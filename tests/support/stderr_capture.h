// Captures what the process writes to file descriptor 2 while one of these
// lives, so a test can check the log records a call wrote. The logging
// library's queued records are flushed before the capture ends.
//
// Single-threaded use only: fd 2 is process-wide.
#ifndef QUARVEL_TESTS_UNIT_STDERR_CAPTURE_H_
#define QUARVEL_TESTS_UNIT_STDERR_CAPTURE_H_

#include <unistd.h>

#include <cstdio>
#include <string>

#include "qv_log.h"

namespace quarvel {
namespace testutil {

class StderrCapture {
 public:
  StderrCapture() : file_(std::tmpfile()), saved_fd_(dup(2)) {
    std::fflush(stderr);
    dup2(fileno(file_), 2);
  }

  ~StderrCapture() {
    Restore();
    std::fclose(file_);
  }

  // Stops capturing and gives everything written since construction.
  std::string Finish() {
    Restore();
    std::string text;
    std::rewind(file_);
    char buffer[4096];
    size_t count;
    while ((count = std::fread(buffer, 1, sizeof(buffer), file_)) > 0) {
      text.append(buffer, count);
    }
    return text;
  }

  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

 private:
  void Restore() {
    if (saved_fd_ < 0) {
      return;
    }
    LogWriter::Flush();
    std::fflush(stderr);
    dup2(saved_fd_, 2);
    close(saved_fd_);
    saved_fd_ = -1;
  }

  std::FILE* file_;
  int saved_fd_;
};

// How often needle occurs in text, so a test can tell one record from two.
inline size_t CountOccurrences(const std::string& text,
                               const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace testutil
}  // namespace quarvel

#endif  // QUARVEL_TESTS_UNIT_STDERR_CAPTURE_H_
