// Which device ids this process may open sessions on.
#ifndef QUARVEL_ENGINE_DEVICE_VISIBILITY_H_
#define QUARVEL_ENGINE_DEVICE_VISIBILITY_H_

#include <cstdint>
#include <set>
#include <string>

namespace quarvel {
namespace inference {

// Ids 0 to kDeviceCount - 1 exist.
inline constexpr uint32_t kDeviceCount = 8;

// The visible device ids. Every device is visible unless
// QUARVEL_VISIBLE_DEVICES is set: then only the ids it lists, separated by
// commas ("0,3"). Ids keep their numbers; they are not renumbered from 0. An
// empty value hides every device. A malformed value (anything but decimal
// ids below kDeviceCount separated by single commas) is logged as an error
// and hides every device too: a session on a device the operator did not
// mean to use is worse than no session.
//
// Read on each call, so tests can change the variable between sessions.
std::set<uint32_t> ReadVisibleDevices();

// "0, 3", or "none".
std::string DeviceSetText(const std::set<uint32_t>& devices);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_DEVICE_VISIBILITY_H_
