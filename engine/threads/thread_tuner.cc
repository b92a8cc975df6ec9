#include "threads/thread_tuner.h"

#include <algorithm>

namespace quarvel {
namespace inference {

ThreadTuner::ThreadTuner(uint64_t budget) {
  const int top = static_cast<int>(std::max<uint64_t>(budget, 1));
  for (int threads = 1; threads < top; threads *= 2) {
    candidates_.push_back(threads);
  }
  candidates_.push_back(top);
}

int ThreadTuner::Choose(const std::string& key, Clock::time_point now) {
  if (keys_.size() >= kMaxKeys && keys_.count(key) == 0) keys_.clear();
  KeyState& state = keys_[key];
  if (state.settled &&
      state.calls_since_settled >= kRecheckCalls &&
      now - state.settled_at >= kRecheckInterval) {
    state = KeyState();
  }
  return state.settled ? state.best_threads : candidates_[state.candidate];
}

void ThreadTuner::Record(const std::string& key, int threads,
                         Clock::duration elapsed, Clock::time_point now) {
  const auto found = keys_.find(key);
  if (found == keys_.end()) return;
  KeyState& state = found->second;
  if (state.settled) {
    ++state.calls_since_settled;
    return;
  }
  // Not what Choose gave for this state (the keys were forgotten between).
  if (threads != candidates_[state.candidate]) return;
  state.samples.push_back(elapsed);
  const bool hopeless = state.samples.size() == 1 &&
                        state.best_median != Clock::duration::max() &&
                        elapsed > state.best_median * kDropFactor;
  if (hopeless || state.samples.size() >= static_cast<size_t>(kSamples)) {
    if (!hopeless) {
      std::sort(state.samples.begin(), state.samples.end());
      const Clock::duration median = state.samples[state.samples.size() / 2];
      if (median < state.best_median) {
        state.best_median = median;
        state.best_threads = threads;
      }
    }
    NextCandidate(state, now);
  }
}

void ThreadTuner::NextCandidate(KeyState& state, Clock::time_point now) {
  state.samples.clear();
  if (++state.candidate < candidates_.size()) return;
  state.settled = true;
  state.calls_since_settled = 0;
  state.settled_at = now;
}

}  // namespace inference
}  // namespace quarvel
