/*
 * Run asks the tuner for a count, passes it through RunAt and hands a successful forward's elapsed
 * time back under the same key.
 */
#include "threads/tuned_runner.h"

#include "qv_log.h"
#include "threads/thread_settings.h"

namespace quarvel {
namespace inference {

// The callback reads idle_cpus_ through this, so idle_cpus_ must stay declared before tuner_ to
// outlive it.
TunedRunner::TunedRunner(uint64_t budget)
    : tuner_(budget, [this] { return idle_cpus_.Available(); }) {}

Status TunedRunner::RunAt(int threads, const std::function<Status()>& forward) {
  // Direct RunAt calls update current_threads_ too, so a later Run sets its own count again if it
  // differs.
  if (threads != current_threads_) {
    SetIntraOpThreads(threads);
    current_threads_ = threads;
  }
  return forward();
}

Status TunedRunner::Run(const std::string& key,
                        const std::function<std::string()>& what,
                        const std::function<Status()>& forward) {
  const int threads = tuner_.Choose(key, ThreadTuner::Clock::now());
  // Taken after Choose, so the tuner's own work is not timed, though a change of count inside
  // RunAt is.
  const auto start = ThreadTuner::Clock::now();
  Status status = RunAt(threads, forward);
  const auto end = ThreadTuner::Clock::now();
  // A failed forward short-circuits here, which keeps its time out of the tuner.
  if (status.ok() && tuner_.Record(key, threads, end - start, end)) {
    QV_LOG(kSubmoduleInference, kLogLevelInfo)
        << "thread count for " << what() << ": " << tuner_.Outcome(key);
  }
  return status;
}

}  // namespace inference
}  // namespace quarvel
