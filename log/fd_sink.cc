#include "fd_sink.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quarvel::log_internal {
namespace {

// Writes all of `data`, waiting out signals and a full non-blocking
// descriptor. Gives up on any other error: a closed or broken standard error
// leaves nowhere to report the failure to.
void WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written >= 0) {
      data += written;
      size -= static_cast<size_t>(written);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd writable{fd, POLLOUT, 0};
      if (::poll(&writable, 1, -1) < 0 && errno != EINTR) return;
    } else if (errno != EINTR) {
      return;
    }
  }
}

}  // namespace

FdSink::FdSink(int fd, std::unique_ptr<spdlog::formatter> formatter)
    : base_sink(std::move(formatter)), fd_(fd) {}

void FdSink::sink_it_(const spdlog::details::log_msg& msg) {
  spdlog::memory_buf_t line;
  formatter_->format(msg, line);
  WriteAll(fd_, line.data(), line.size());
}

}  // namespace quarvel::log_internal
