/*
 * Repeats write(2) until every byte is out, sleeping in poll while a non-blocking descriptor is
 * full.
 */
#include "fd_writer.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quarvel::log_internal {

void WriteAll(int fd, const char* data, size_t size) {
  const int saved_errno = errno;
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written >= 0) {
      data += written;
      size -= static_cast<size_t>(written);
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd writable{fd, POLLOUT, 0};
      // Errors leave by break, not return, so that errno is still restored for code a signal
      // handler interrupted.
      if (::poll(&writable, 1, -1) < 0 && errno != EINTR) break;
    } else if (errno != EINTR) {
      break;
    }
  }
  errno = saved_errno;
}

}  // namespace quarvel::log_internal
