/*
 * Makes error statuses, logging each message before moving it into the status, since a moved-from
 * string may no longer hold the text.
 */
#include "engine_status.h"

#include <utility>

#include "qv_log.h"

namespace quarvel {
namespace inference {

Status Failure(std::string message) {
  QV_LOG(kSubmoduleInference, kLogLevelError) << message;
  return Status(FAILED, std::move(message));
}

Status InputRefusal(std::string message) {
  QV_LOG(kSubmoduleInference, kLogLevelWarning)
      << "inputs refused: " << message;
  return Status(INVALID_INPUTS, std::move(message));
}

}  // namespace inference
}  // namespace quarvel
