/*
 * Reads the current pair of descriptor limits, lifts the soft one to the hard one where they
 * differ, and logs each failure here because the caller gets no result.
 */
#include "serving/core/util/open_file_limit.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {

void RaiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    SERVING_LOG_WARNING << "reading the open file limit failed: "
                        << std::strerror(errno);
    return;
  }
  // Kept for the messages, since the field is overwritten below: a soft limit of 1024 under a hard
  // limit of 4096 is logged as 4096 (was 1024).
  const rlim_t before = limit.rlim_cur;
  if (limit.rlim_cur != limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) {
      SERVING_LOG_WARNING << "raising the open file limit from " << before
                          << " to " << limit.rlim_max
                          << " failed: " << std::strerror(errno);
      return;
    }
  }
  SERVING_LOG_INFO << "open file limit " << limit.rlim_cur << " (was " << before
                   << "); each connection takes one descriptor";
}

}  // namespace serving
}  // namespace quarvel
