#include "fd_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quarvel::log_internal {
namespace {

// How long one poll(2) waits before the give-up time is read again.
constexpr long long kWaitSliceNanoseconds = 50'000'000;

enum class Kind { kPipe, kSocket, kOther };

Kind KindOf(int fd) {
  struct stat status;
  if (::fstat(fd, &status) != 0) return Kind::kOther;
  if (S_ISFIFO(status.st_mode)) return Kind::kPipe;
  if (S_ISSOCK(status.st_mode)) return Kind::kSocket;
  return Kind::kOther;
}

// How much of `wanted` bytes a write to the pipe `fd` takes without
// blocking; 0 when the pipe is full. A pipe keeps its bytes in pages, and a
// write lands in a fresh page unless it fits into the last one's rest, so
// what it holds says little about the free pages, except when it holds
// nothing: then all of them are free. Otherwise a pipe that polls writable
// has at least one free page, which takes any write of up to PIPE_BUF bytes
// whole.
size_t PipeRoom(int fd, size_t wanted) {
  int unread = 0;
  if (::ioctl(fd, FIONREAD, &unread) != 0) return wanted;
  if (unread == 0) {
    const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    if (capacity > 0) return std::min(wanted, static_cast<size_t>(capacity));
  }
  pollfd writable{fd, POLLOUT, 0};
  if (::poll(&writable, 1, 0) != 1) return 0;
  // Without a reader the write fails at once, which ends the attempt.
  if (writable.revents & (POLLERR | POLLHUP | POLLNVAL)) return wanted;
  return std::min(wanted, static_cast<size_t>(PIPE_BUF));
}

// Writes part of `data` without waiting for the reader where `kind` allows;
// like write(2), with EAGAIN when nothing could be taken.
ssize_t WriteSome(int fd, Kind kind, const char* data, size_t size) {
  switch (kind) {
    case Kind::kPipe: {
      const size_t room = PipeRoom(fd, size);
      if (room == 0) {
        errno = EAGAIN;
        return -1;
      }
      return ::write(fd, data, room);
    }
    case Kind::kSocket:
      return ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Kind::kOther:
      break;
  }
  return ::write(fd, data, size);
}

}  // namespace

long long SteadyNowNanoseconds() {
  timespec now;
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

size_t WriteAll(int fd, const char* data, size_t size,
                const GiveUpTime& give_up_at) {
  const int saved_errno = errno;
  const Kind kind = KindOf(fd);
  size_t done = 0;
  while (done < size) {
    const ssize_t written = WriteSome(fd, kind, data + done, size - done);
    if (written >= 0) {
      done += static_cast<size_t>(written);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) break;
    const long long left =
        give_up_at.load(std::memory_order_relaxed) - SteadyNowNanoseconds();
    if (left <= 0) break;
    const long long wait = std::min(left, kWaitSliceNanoseconds);
    pollfd writable{fd, POLLOUT, 0};
    ::poll(&writable, 1, static_cast<int>((wait + 999'999) / 1'000'000));
  }
  errno = saved_errno;
  return done;
}

}  // namespace quarvel::log_internal
