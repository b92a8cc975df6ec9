// How many CPUs have been free for this process lately.
#ifndef QUARVEL_ENGINE_IDLE_CPUS_H_
#define QUARVEL_ENGINE_IDLE_CPUS_H_

#include <cstdint>

namespace quarvel {
namespace inference {

// Measures, between one call of Available() and the next, how many CPUs
// stood idle or ran this process: the CPUs a team of this process could
// have had to itself. Reads /proc/stat and /proc/self/stat; where they
// cannot be read, every CPU counts as available. Not thread-safe.
class IdleCpuMeter {
 public:
  IdleCpuMeter();  // starts the first window
  // CPUs available since the last call (or construction), rounded to the
  // nearest whole CPU, at least 1; starts the next window.
  uint64_t Available();

 private:
  struct Sample {
    bool valid = false;
    uint64_t total = 0;  // all CPUs' jiffies
    uint64_t free = 0;   // idle and iowait jiffies, plus this process's
  };
  static Sample Read();

  Sample last_;
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_IDLE_CPUS_H_
