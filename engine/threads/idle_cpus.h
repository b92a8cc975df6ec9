// How many CPUs have been free for this process lately.
#ifndef QUARVEL_ENGINE_IDLE_CPUS_H_
#define QUARVEL_ENGINE_IDLE_CPUS_H_

#include <chrono>
#include <cstdint>

namespace quarvel {
namespace inference {

// Measures, over a window that each call of Available() ends and the next
// begins, how many CPUs stood idle or ran this process: the CPUs a team of
// this process could have had to itself. Reads /proc/stat and
// /proc/self/stat; where they cannot be read, every CPU counts as
// available. Not thread-safe.
class IdleCpuMeter {
 public:
  // /proc/stat counts in clock ticks (10 ms): over a shorter window the
  // reading is mostly rounding. A call that comes sooner after the last
  // measures from the window's start before, and starts no new window.
  static constexpr std::chrono::milliseconds kMinWindow{100};

  IdleCpuMeter();  // starts the first window
  // CPUs available over the window that ends now, rounded to the nearest
  // whole CPU, at least 1; starts the next window.
  uint64_t Available();

 private:
  struct Sample {
    bool valid = false;
    std::chrono::steady_clock::time_point when;
    uint64_t total = 0;  // all CPUs' jiffies
    uint64_t free = 0;   // idle and iowait jiffies, plus this process's
  };
  static Sample Read();

  Sample window_start_;
  Sample previous_start_;  // the start of the window before
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_IDLE_CPUS_H_
