// Numeric settings the engine takes from the environment.
#ifndef QUARVEL_ENGINE_ENV_SETTINGS_H_
#define QUARVEL_ENGINE_ENV_SETTINGS_H_

#include <cstdint>
#include <optional>

namespace quarvel {
namespace inference {

// The value of the environment variable `name` as a decimal count from 1 to
// max_value. Unset or empty gives default_value; any other text (a sign,
// spaces, a suffix, zero, a value over max_value) is logged as an error
// naming the variable, and default_value is used: these settings tune
// performance and limits, so a typo must not stop the daemon.
uint64_t ReadCountSetting(const char* name, uint64_t default_value,
                          uint64_t max_value);

// The same for a setting whose default is worked out only when it is unset:
// nullopt when unset, empty or malformed. `default_text` names the default
// in the error message.
std::optional<uint64_t> ReadOptionalCountSetting(const char* name,
                                                 uint64_t max_value,
                                                 const char* default_text);

// The value of the environment variable `name` as a switch: "on" or "off".
// Unset or empty gives default_value; any other text is logged as an error
// naming the variable, and default_value is used.
bool ReadSwitchSetting(const char* name, bool default_value);

// QUARVEL_OPTIMIZE: "off" serves every model as loaded, never a frozen or
// optimized variant (model/variant_choice.h), for outputs bit-identical to
// an unoptimized libtorch run.
inline constexpr char kOptimizeVariable[] = "QUARVEL_OPTIMIZE";

// QUARVEL_NUM_THREADS: the engine's thread count. Unset, the engine chooses
// within its thread budget (threads/thread_budget.h).
inline constexpr char kNumThreadsVariable[] = "QUARVEL_NUM_THREADS";
inline constexpr uint64_t kMaxNumThreads = 1024;  // more is a typo

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_ENV_SETTINGS_H_
