// Writing records to a file descriptor.
#ifndef QUARVEL_LOG_FD_WRITER_H_
#define QUARVEL_LOG_FD_WRITER_H_

#include <atomic>
#include <cstddef>
#include <limits>

namespace quarvel::log_internal {

// A point on the steady clock, in nanoseconds since its epoch, after which a
// write stops waiting for the reader. Any thread may bring it forward while a
// write waits; the write notices within 50 ms.
using GiveUpTime = std::atomic<long long>;
inline constexpr long long kWaitForever = std::numeric_limits<long long>::max();

// The steady clock now, in GiveUpTime's unit. Async-signal-safe.
long long SteadyNowNanoseconds();

// Writes all of `data` to `fd` and gives how much was written: in one
// write(2) call while the reader keeps up. Whenever the reader lags (a full
// pipe, a full socket or a full non-blocking descriptor) it waits in poll(2)
// rather than in write(2), and gives up once `give_up_at` has passed, so that
// a reader that never reads again holds a write up only for as long as the
// caller allows. Into a pipe that still holds unread bytes it writes at most
// PIPE_BUF bytes at a time, which the pipe takes without blocking; on a
// socket it sends without waiting; other descriptors (files, terminals,
// /dev/null) take each write whole, as they do not wait for a reader. Gives up
// as well on any error but EINTR: a closed or broken standard error leaves
// nowhere to report the failure to. Async-signal-safe.
size_t WriteAll(int fd, const char* data, size_t size,
                const GiveUpTime& give_up_at);

}  // namespace quarvel::log_internal

#endif  // QUARVEL_LOG_FD_WRITER_H_
