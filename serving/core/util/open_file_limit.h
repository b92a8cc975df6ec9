// The process's limit on open file descriptors, which bounds how many
// connections the daemon can hold: each takes one descriptor.
#ifndef QUARVEL_SERVING_CORE_UTIL_OPEN_FILE_LIMIT_H_
#define QUARVEL_SERVING_CORE_UTIL_OPEN_FILE_LIMIT_H_

namespace quarvel {
namespace serving {

// Raises the soft RLIMIT_NOFILE to the hard limit and logs the limit that
// holds, at info. A limit that cannot be raised is logged as a warning and
// left as it was: the daemon still serves, with fewer connections.
void RaiseOpenFileLimit();

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_UTIL_OPEN_FILE_LIMIT_H_
