/*
 * Turns environment text into counts and switches, reading the variable afresh at each call and
 * falling back to a default, with a logged error, when the text does not parse. The count reader
 * with a fixed default leaves the parsing to the optional one.
 */
#include "env_settings.h"

#include <cstdlib>
#include <string>

#include "qv_log.h"

namespace quarvel {
namespace inference {

uint64_t ReadCountSetting(const char* name, uint64_t default_value,
                          uint64_t max_value) {
  const std::string default_text = std::to_string(default_value);
  return ReadOptionalCountSetting(name, max_value, default_text.c_str())
      .value_or(default_value);
}

std::optional<uint64_t> ReadOptionalCountSetting(const char* name,
                                                 uint64_t max_value,
                                                 const char* default_text) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return std::nullopt;
  uint64_t value = 0;
  bool valid = true;
  // With max_value 1024, "1024" passes because 102 <= (1024 - 4) / 10 = 102, while "1025" stops at
  // its last digit because 102 > (1024 - 5) / 10 = 101.
  for (const char* c = text; *c != '\0' && valid; ++c) {
    // A character below '0', such as '-', wraps to a huge unsigned number, so the single test
    // against 9 refuses it too.
    const unsigned digit = static_cast<unsigned>(*c - '0');
    // Stops before the value can pass max_value, so it cannot overflow.
    valid =
        digit <= 9 && digit <= max_value && value <= (max_value - digit) / 10;
    if (valid) value = value * 10 + digit;
  }
  // "0" and "000" get through the loop and are refused here.
  if (!valid || value == 0) {
    QV_LOG(kSubmoduleInference, kLogLevelError)
        << name << "=\"" << text << "\" is not a count from 1 to " << max_value
        << "; using the default " << default_text;
    return std::nullopt;
  }
  return value;
}

bool ReadSwitchSetting(const char* name, bool default_value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return default_value;
  const std::string value = text;
  // The match is exact, so "ON" or "1" gives the default.
  if (value == "on") return true;
  if (value == "off") return false;
  QV_LOG(kSubmoduleInference, kLogLevelError)
      << name << "=\"" << text << "\" is neither on nor off; using the default "
      << (default_value ? "on" : "off");
  return default_value;
}

}  // namespace inference
}  // namespace quarvel
