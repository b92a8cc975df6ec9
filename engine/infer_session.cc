// The engine's session factory.
#include <exception>
#include <memory>
#include <set>

#include "cpu_session.h"
#include "device_visibility.h"
#include "image_batch.h"
#include "qv_inference.h"
#include "qv_log.h"
#include "thread_settings.h"

namespace quarvel {
namespace inference {
namespace {

constexpr char kDeviceType[] = "Oribex";

}  // namespace

// Callers learn of a failure only by a null result; the reason goes to the log. The device type is
// checked before the device id, so a wrong type is reported even when the id is not visible
// either.
std::shared_ptr<InferSession> InferSession::CreateSession(
    const std::string& device_type, uint32_t device_id) {
  try {
    if (device_type != kDeviceType) {
      QV_LOG(kSubmoduleInference, kLogLevelError)
          << "cannot open a session on device type \"" << device_type
          << "\": the engine runs only on \"" << kDeviceType << "\"";
      return nullptr;
    }
    const std::set<uint32_t> visible = ReadVisibleDevices();
    if (visible.count(device_id) == 0) {
      QV_LOG(kSubmoduleInference, kLogLevelError)
          << "cannot open a session on device " << device_id
          << ": it is not visible; visible devices: " << DeviceSetText(visible);
      return nullptr;
    }
    // Reached only once both checks have passed, so a refused call configures no threads. It comes
    // before the session is constructed.
    ConfigureThreadsOnce();
    // The image limits are read again for each session. An exception thrown here or in the steps
    // above becomes a null result below.
    auto session = std::make_shared<CpuSession>(device_id, ReadImageLimits());
    QV_LOG(kSubmoduleInference, kLogLevelInfo)
        << "opened a session on device " << device_id
        << "; models run on the CPU";
    return session;
  } catch (const std::exception& e) {
    QV_LOG(kSubmoduleInference, kLogLevelError)
        << "cannot open a session on device " << device_id << ": " << e.what();
    return nullptr;
  }
}

}  // namespace inference
}  // namespace quarvel
