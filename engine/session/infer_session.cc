// The engine's session factory.
#include <exception>
#include <memory>
#include <set>
#include <utility>

#include "http/engine_metrics.h"
#include "images/image_batch.h"
#include "qv_inference.h"
#include "qv_log.h"
#include "session/cpu_session.h"
#include "session/device_visibility.h"
#include "session/threaded_session.h"
#include "threads/thread_settings.h"

namespace quarvel {
namespace inference {
namespace {

constexpr char kDeviceType[] = "Oribex";

}  // namespace

// Refusals and exceptions alike end in a logged error and a null pointer, so callers have one
// failure to check for. The device type and visibility are checked before the thread budget is
// configured, so a refused request starts no thread.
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
    // This also refuses ids that do not exist, such as 8, since the set holds only ids below
    // kDeviceCount.
    if (visible.count(device_id) == 0) {
      QV_LOG(kSubmoduleInference, kLogLevelError)
          << "cannot open a session on device " << device_id
          << ": it is not visible; visible devices: " << DeviceSetText(visible);
      return nullptr;
    }
    const ThreadBudget& budget = ConfigureThreadsOnce();
    // Unless QUARVEL_NUM_THREADS fixes the count, the session tunes it
    // within the budget; every load and forward runs on the session's own
    // thread, whichever thread calls (threaded_session.h).
    auto session = std::make_shared<CpuSession>(
        device_id, ReadImageLimits(), MetricsForNewSession(),
        budget.configured ? 0 : budget.threads);
    // The CpuSession is moved in, so nothing outside the wrapper holds a pointer to it and no call
    // can bypass the execution thread. The settings function is passed, not called here, because
    // it must run on that new thread.
    auto threaded = std::make_shared<ThreadedSession>(
        std::move(session), ApplyThreadSettingsToThisThread);
    QV_LOG(kSubmoduleInference, kLogLevelInfo)
        << "opened a session on device " << device_id
        << "; models run on the CPU";
    return threaded;
  } catch (const std::exception& e) {
    // Among what lands here is the std::system_error thrown when the execution thread cannot be
    // started.
    QV_LOG(kSubmoduleInference, kLogLevelError)
        << "cannot open a session on device " << device_id << ": " << e.what();
    return nullptr;
  }
}

}  // namespace inference
}  // namespace quarvel
