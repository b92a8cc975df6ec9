// Tells a service manager where the daemon is in its life, so that a unit of
// Type=notify is active only once the daemon serves, and shows as stopping
// while it drains.
//
// Both calls are no-ops when the daemon was not started by a service manager
// that listens (NOTIFY_SOCKET unset), and neither ever fails the daemon: a
// message that cannot be sent is logged as a warning and dropped. Callable
// from any thread.
#ifndef QUARVEL_SERVING_CORE_UTIL_SERVICE_NOTIFIER_H_
#define QUARVEL_SERVING_CORE_UTIL_SERVICE_NOTIFIER_H_

namespace quarvel {
namespace serving {

// Sends READY=1. Call once the server listens and has logged so.
void NotifyReady();

// Sends STOPPING=1. Call when shutdown begins, before anything is released.
void NotifyStopping();

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_UTIL_SERVICE_NOTIFIER_H_
