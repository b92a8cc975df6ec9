// Statuses the engine hands back, each logged once where it is made.
#ifndef QUARVEL_ENGINE_ENGINE_STATUS_H_
#define QUARVEL_ENGINE_ENGINE_STATUS_H_

#include <cstddef>
#include <string>

#include "qv_inference.h"

namespace quarvel {
namespace inference {

// The most bytes of a message the engine hands back. Callers pass messages
// on to their clients in metadata whose size clients cap (8 KiB is common),
// and which may take three bytes for each byte outside printable ASCII.
inline constexpr size_t kMaxMessageBytes = 1024;

// `message` as the engine hands it back: one longer than kMaxMessageBytes
// is cut to that length, at a character boundary, and ends with
// "... [cut, N bytes in all]".
std::string BoundedMessage(std::string message);

// A FAILED status, logged at error level: the daemon passes FAILED on to the
// client without its text, so this log line is where an operator sees why.
// The message is bounded as BoundedMessage says, in the log line too.
Status Failure(std::string message);

// An INVALID_INPUTS status, logged at warning level: the client reads the
// message, but the daemon logs its own error line for the same call without
// it, so this line is where an operator at warning level sees why. Bounded
// like Failure's.
Status InputRefusal(std::string message);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_ENGINE_STATUS_H_
