// Statuses the engine hands back, each logged once where it is made.
#ifndef QUARVEL_ENGINE_ENGINE_STATUS_H_
#define QUARVEL_ENGINE_ENGINE_STATUS_H_

#include <string>

#include "qv_inference.h"

namespace quarvel {
namespace inference {

// A FAILED status, logged at error level: the daemon passes FAILED on to the
// client without its text, so this log line is where an operator sees why.
Status Failure(std::string message);

// An INVALID_INPUTS status, logged at warning level: the client reads the
// message, but the daemon logs its own error line for the same call without
// it, so this line is where an operator at warning level sees why.
Status InputRefusal(std::string message);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_ENGINE_STATUS_H_
