// Runs each forward at the intra-op thread count a tuner chooses for it.
#ifndef QUARVEL_ENGINE_TUNED_RUNNER_H_
#define QUARVEL_ENGINE_TUNED_RUNNER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "qv_inference.h"
#include "threads/idle_cpus.h"
#include "threads/thread_tuner.h"

namespace quarvel {
namespace inference {

// Sets the calling thread's intra-op count to what a ThreadTuner chooses
// for the call's key (thread_tuner.h), runs the call, and times it. Logs,
// at info level, what each exploration settled on.
//
// Only the engine thread uses a runner (not thread-safe), so the count
// changes between forwards, never during one.
class TunedRunner {
 public:
  // Counts from 1 to `budget`, within the CPUs lately free.
  explicit TunedRunner(uint64_t budget);

  TunedRunner(const TunedRunner&) = delete;
  TunedRunner& operator=(const TunedRunner&) = delete;

  // Runs `forward` for a call of `key`; `what` names the call's model and
  // shapes for the log line of an exploration that ends with it.
  Status Run(const std::string& key, const std::function<std::string()>& what,
             const std::function<Status()>& forward);
  // Whether the last exploration of `key` has ended.
  bool Settled(const std::string& key) const { return tuner_.Settled(key); }
  // ThreadTuner::CloseCounts and ThreadTuner::Settle for `key`.
  std::vector<int> CloseCounts(const std::string& key, double factor) const {
    return tuner_.CloseCounts(key, factor);
  }
  void Settle(const std::string& key, int threads,
              ThreadTuner::Clock::duration median) {
    tuner_.Settle(key, threads, median);
  }
  // Runs `forward` at `threads`, whatever the tuner would choose, and
  // records nothing: for timing counts against each other.
  Status RunAt(int threads, const std::function<Status()>& forward);

 private:
  IdleCpuMeter idle_cpus_;  // what the tuner may explore
  ThreadTuner tuner_;
  int current_threads_ = 0;  // the count last set; 0 for none
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_TUNED_RUNNER_H_
