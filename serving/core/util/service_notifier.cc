#include "serving/core/util/service_notifier.h"

#include <systemd/sd-daemon.h>

#include <cstring>

#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {

namespace {

// sd_notify gives 0 when NOTIFY_SOCKET is unset, so outside a service
// manager this sends nothing and says nothing. The variable is left in the
// environment (unset_environment = 0) because READY=1 and STOPPING=1 go
// through the same socket at different times.
void Notify(const char* state) {
  const int result = sd_notify(0, state);
  if (result < 0) {
    SERVING_LOG_WARNING << "telling the service manager \"" << state
                        << "\" failed: " << std::strerror(-result);
  }
}

}  // namespace

// The records logged before READY=1 (the listening line above all) are in
// the log when the manager, or whoever waits on it, reads it.
void NotifyReady() {
  LogWriter::Flush();
  Notify("READY=1\nSTATUS=Serving");
}

void NotifyStopping() { Notify("STOPPING=1\nSTATUS=Shutting down"); }

}  // namespace serving
}  // namespace quarvel
