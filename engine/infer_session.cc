// Placeholder engine: opens no session.
#include "qv_inference.h"
#include "qv_log.h"

namespace quarvel {
namespace inference {

std::shared_ptr<InferSession> InferSession::CreateSession(
    const std::string& device_type, uint32_t device_id) {
  QV_LOG(kSubmoduleInference, kLogLevelError)
      << "no engine for device " << device_type << " " << device_id;
  return nullptr;
}

}  // namespace inference
}  // namespace quarvel
