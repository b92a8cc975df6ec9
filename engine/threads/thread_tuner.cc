#include "threads/thread_tuner.h"

#include <algorithm>
#include <utility>

namespace quarvel {
namespace inference {

namespace {

// 1, 2, 4, ... below `top`, then `top` itself.
std::vector<int> CandidatesUpTo(uint64_t top) {
  const int last = static_cast<int>(std::max<uint64_t>(top, 1));
  std::vector<int> candidates;
  for (int threads = 1; threads < last; threads *= 2) {
    candidates.push_back(threads);
  }
  candidates.push_back(last);
  return candidates;
}

}  // namespace

ThreadTuner::ThreadTuner(uint64_t budget,
                         std::function<uint64_t()> available_cpus)
    : budget_(std::max<uint64_t>(budget, 1)),
      available_cpus_(std::move(available_cpus)),
      candidates_(CandidatesUpTo(budget_)) {}

ThreadTuner::KeyState ThreadTuner::StartExploring() {
  KeyState state;
  const uint64_t free =
      available_cpus_ ? std::min(budget_, available_cpus_()) : budget_;
  state.candidates = CandidatesUpTo(free);
  return state;
}

int ThreadTuner::Choose(const std::string& key, Clock::time_point now) {
  if (keys_.size() >= kMaxKeys && keys_.count(key) == 0) keys_.clear();
  auto found = keys_.find(key);
  if (found == keys_.end()) {
    found = keys_.emplace(key, StartExploring()).first;
  }
  KeyState& state = found->second;
  if (state.settled && state.calls_since_settled >= kRecheckCalls &&
      now - state.settled_at >= kRecheckInterval) {
    state = StartExploring();
  }
  return state.settled ? state.best_threads : state.candidates[state.candidate];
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
  if (threads != state.candidates[state.candidate]) return;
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
  if (++state.candidate < state.candidates.size()) return;
  state.settled = true;
  state.calls_since_settled = 0;
  state.settled_at = now;
}

}  // namespace inference
}  // namespace quarvel
