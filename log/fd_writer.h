// Writing records to a file descriptor.
#ifndef QUARVEL_LOG_FD_WRITER_H_
#define QUARVEL_LOG_FD_WRITER_H_

#include <cstddef>

namespace quarvel::log_internal {

// Writes all of `data` to `fd`, normally in one write(2) call, waiting out
// signals and a full non-blocking descriptor. Gives up on any other error: a
// closed or broken standard error leaves nowhere to report the failure to.
// Async-signal-safe.
void WriteAll(int fd, const char* data, size_t size);

}  // namespace quarvel::log_internal

#endif  // QUARVEL_LOG_FD_WRITER_H_
