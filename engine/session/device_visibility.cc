/*
 * Parses the environment's list of device ids into an ordered set, and formats such a set for log
 * lines. ReadVisibleDevices cuts the value at its commas and hands each piece to ParseDeviceId;
 * the first piece refused discards the ids gathered before it, so the caller gets the complete
 * list or nothing.
 */
#include "session/device_visibility.h"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "qv_log.h"

namespace quarvel {
namespace inference {
namespace {

constexpr char kVisibleDevicesVariable[] = "QUARVEL_VISIBLE_DEVICES";

// The id `token` names, or nothing when it is not a decimal id of a device.
std::optional<uint32_t> ParseDeviceId(std::string_view token) {
  // Two digits at most keep the sum below 100, so it cannot overflow; "03" reads as 3, but "003"
  // is refused.
  if (token.empty() || token.size() > 2) return std::nullopt;
  uint32_t id = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    id = id * 10 + static_cast<uint32_t>(c - '0');
  }
  if (id >= kDeviceCount) return std::nullopt;
  return id;
}

}  // namespace

std::set<uint32_t> ReadVisibleDevices() {
  std::set<uint32_t> devices;
  const char* value = std::getenv(kVisibleDevicesVariable);
  if (value == nullptr) {
    for (uint32_t id = 0; id < kDeviceCount; ++id) devices.insert(id);
    return devices;
  }
  std::string_view rest(value);
  if (rest.empty()) return devices;
  while (true) {
    const size_t comma = rest.find(',');
    // At the last token comma is npos, and substr takes all that is left. For "0," the second
    // round sees an empty token, which is refused.
    const std::optional<uint32_t> id = ParseDeviceId(rest.substr(0, comma));
    if (!id) {
      QV_LOG(kSubmoduleInference, kLogLevelError)
          << kVisibleDevicesVariable << "=\"" << value
          << "\" is malformed: expected device ids from 0 to "
          << kDeviceCount - 1
          << " separated by commas, such as \"0,3\"; no device is visible";
      return {};
    }
    devices.insert(*id);
    if (comma == std::string_view::npos) return devices;
    rest.remove_prefix(comma + 1);
  }
}

std::string DeviceSetText(const std::set<uint32_t>& devices) {
  if (devices.empty()) return "none";
  std::string text;
  for (uint32_t id : devices) {
    if (!text.empty()) text += ", ";
    text += std::to_string(id);
  }
  return text;
}

}  // namespace inference
}  // namespace quarvel
