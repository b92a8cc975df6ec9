#include "engine_status.h"

#include <utility>

#include "qv_log.h"

namespace quarvel {
namespace inference {

std::string BoundedMessage(std::string message) {
  if (message.size() <= kMaxMessageBytes) return message;
  const std::string marker =
      "... [cut, " + std::to_string(message.size()) + " bytes in all]";
  size_t keep = kMaxMessageBytes - marker.size();
  // Back to the first byte of a UTF-8 sequence, so that none is split.
  while (keep > 0 &&
         (static_cast<unsigned char>(message[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  message.resize(keep);
  return message + marker;
}

Status Failure(std::string message) {
  message = BoundedMessage(std::move(message));
  QV_LOG(kSubmoduleInference, kLogLevelError) << message;
  return Status(FAILED, std::move(message));
}

Status InputRefusal(std::string message) {
  message = BoundedMessage(std::move(message));
  QV_LOG(kSubmoduleInference, kLogLevelWarning)
      << "inputs refused: " << message;
  return Status(INVALID_INPUTS, std::move(message));
}

}  // namespace inference
}  // namespace quarvel
