// Chooses the intra-op thread count of each kind of call by timing calls.
#ifndef QUARVEL_ENGINE_THREAD_TUNER_H_
#define QUARVEL_ENGINE_THREAD_TUNER_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace quarvel {
namespace inference {

// How many threads suit a model depends on its size and on how busy the
// machine is: a small model runs fastest on one thread, a large one on many
// on an idle machine and on few beside other work. No rule fixed in advance
// gets both, so the tuner measures. Calls are grouped by a key (the model
// and its input shapes); for each key it:
//
//   exploring: runs kSamples calls at each candidate count (1, 2, 4, ... and
//     the budget itself), in that order, and drops a candidate after one
//     call when that call took over kDropFactor times the best median so
//     far: a team too large for a busy machine can be many times slower,
//     and its calls should be few;
//   settled: runs every call at the count with the lowest median. Once
//     kRecheckCalls calls and kRecheckInterval have passed, it explores
//     again, since the load on the machine changes.
//
// Only the engine thread uses a tuner (not thread-safe); it runs the
// thread setters between calls, never during one.
class ThreadTuner {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kSamples = 3;
  static constexpr double kDropFactor = 2.0;
  static constexpr int64_t kRecheckCalls = 2000;
  static constexpr std::chrono::seconds kRecheckInterval{30};
  // Keys kept before the tuner forgets them all: a client that sends ever
  // new shapes must not grow memory without bound.
  static constexpr size_t kMaxKeys = 256;

  // Candidates from 1 to `budget` (at least 1).
  explicit ThreadTuner(uint64_t budget);

  // The count to run the next call of `key` at.
  int Choose(const std::string& key, Clock::time_point now);
  // The time a successful call of `key` took at `threads`, which Choose
  // gave. Failed calls are not recorded: a refusal says nothing of speed.
  void Record(const std::string& key, int threads, Clock::duration elapsed,
              Clock::time_point now);

  const std::vector<int>& candidates() const { return candidates_; }

 private:
  struct KeyState {
    bool settled = false;
    size_t candidate = 0;  // while exploring: the one being timed
    std::vector<Clock::duration> samples;  // of that candidate
    Clock::duration best_median = Clock::duration::max();
    int best_threads = 1;
    int64_t calls_since_settled = 0;
    Clock::time_point settled_at;
  };

  void NextCandidate(KeyState& state, Clock::time_point now);

  std::vector<int> candidates_;
  std::map<std::string, KeyState> keys_;
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_THREAD_TUNER_H_
