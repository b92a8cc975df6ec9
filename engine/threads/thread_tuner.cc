#include "threads/thread_tuner.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace quarvel {
namespace inference {

namespace {

// 1, 2, 4, ... below `top`, then `top` itself.
std::vector<int> CandidatesUpTo(uint64_t top) {
  // A top of 6 gives 1, 2, 4, 6 and a top of 8 gives 1, 2, 4, 8; a top of 0 counts as 1.
  const int last = static_cast<int>(std::max<uint64_t>(top, 1));
  std::vector<int> candidates;
  for (int threads = 1; threads < last; threads *= 2) {
    candidates.push_back(threads);
  }
  candidates.push_back(last);
  return candidates;
}

// Sorts its own copy, so the caller's samples keep their order. The samples must not be empty; an
// even number of them gives the upper of the two middle values.
ThreadTuner::Clock::duration MedianOf(
    std::vector<ThreadTuner::Clock::duration> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

std::string Milliseconds(ThreadTuner::Clock::duration duration) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.3g ms",
                std::chrono::duration<double, std::milli>(duration).count());
  return text;
}

// Whether `elapsed` is over `factor` times `median`, and by at least
// kSlowdownMinimum more.
bool SlowerThan(ThreadTuner::Clock::duration elapsed,
                ThreadTuner::Clock::duration median, double factor) {
  return elapsed > median * factor &&
         elapsed - median >= ThreadTuner::kSlowdownMinimum;
}

}  // namespace

ThreadTuner::Clock::duration ThreadTuner::LatestMedian(
    const KeyState& settled) {
  // The slow run that started the search, when that was what did; else
  // every call the watch holds (the median it found too slow).
  const size_t count =
      settled.slow_calls_in_a_row >= kSlowCallsBeforeRecheck
          ? std::min<size_t>(settled.slow_calls_in_a_row, settled.recent.size())
          : settled.recent.size();
  std::vector<Clock::duration> latest;
  for (size_t back = 1; back <= count; ++back) {
    // recent_next is where the next call goes: the oldest once full.
    const size_t size = settled.recent.size();
    latest.push_back(
        settled.recent[(settled.recent_next + size - back) % size]);
  }
  return MedianOf(latest);
}

ThreadTuner::ThreadTuner(uint64_t budget,
                         std::function<uint64_t()> available_cpus)
    : budget_(std::max<uint64_t>(budget, 1)),
      available_cpus_(std::move(available_cpus)),
      candidates_(CandidatesUpTo(budget_)) {}

std::vector<int> ThreadTuner::CandidatesAllowedNow() const {
  uint64_t top = budget_;
  if (available_cpus_) {
    // Allows up to twice the free CPUs: with a budget of 16 and 3 CPUs free the top is 6. Even
    // with none free, 2 threads are tried if the budget has them.
    top = std::min(budget_, std::max<uint64_t>(2 * available_cpus_(), 2));
  }
  return CandidatesUpTo(top);
}

ThreadTuner::KeyState ThreadTuner::StartExploring() const {
  KeyState state;
  state.candidates = CandidatesAllowedNow();
  return state;
}

ThreadTuner::KeyState ThreadTuner::StartDescending(
    const KeyState& settled) const {
  // No more threads than CPUs are free now, rather than twice as many:
  // work beside the daemon has arrived, and a count well above the free
  // CPUs can be as slow as the one that slowed down.
  uint64_t top = budget_;
  if (available_cpus_) {
    top = std::min(budget_, std::max<uint64_t>(available_cpus_(), 2));
  }
  std::vector<int> below;
  for (const int threads : CandidatesUpTo(top)) {
    if (threads < settled.best_threads) below.push_back(threads);
  }
  if (below.empty() || settled.recent.empty()) return StartExploring();
  KeyState state;
  state.candidates.assign(below.rbegin(), below.rend());
  state.descending = true;
  state.best_threads = settled.best_threads;
  state.best_median = LatestMedian(settled);
  state.timed.emplace_back(state.best_threads, state.best_median);
  return state;
}

ThreadTuner::KeyState& ThreadTuner::StateFor(const std::string& key) {
  auto found = keys_.find(key);
  if (found == keys_.end()) {
    // A linear scan for the least recently used key: it runs only for a
    // new key while the tuner is full, over at most kMaxKeys keys, and
    // costs far less than the call it precedes.
    while (!keys_.empty() && (keys_.size() >= kMaxKeys ||
                              key_bytes_ + key.size() > kMaxKeyBytes)) {
      const auto oldest = std::min_element(
          keys_.begin(), keys_.end(), [](const auto& a, const auto& b) {
            return a.second.last_used < b.second.last_used;
          });
      key_bytes_ -= oldest->first.size();
      keys_.erase(oldest);
    }
    found = keys_.emplace(key, StartExploring()).first;
    key_bytes_ += key.size();
  }
  found->second.last_used = ++uses_;
  return found->second;
}

std::string ThreadTuner::WhySearchAgain(KeyState& state, Clock::time_point now,
                                        bool* after_slowdown) const {
  *after_slowdown = false;
  const Clock::duration since_settled = now - state.settled_at;
  if (since_settled >= kRecheckMaxInterval ||
      (state.calls_since_settled >= kRecheckCalls &&
       since_settled >= kRecheckInterval)) {
    return std::to_string(state.calls_since_settled) + " calls and " +
           std::to_string(
               std::chrono::duration_cast<std::chrono::seconds>(since_settled)
                   .count()) +
           " s since the last search";
  }
  std::string why;
  if (state.slow_calls_in_a_row >= kSlowCallsBeforeRecheck) {
    why = std::to_string(state.slow_calls_in_a_row) +
          " calls in a row took over " +
          std::to_string(static_cast<int>(kSlowdownFactor)) + " times the " +
          Milliseconds(state.best_median) + " searched";
  } else if (state.recent.size() == static_cast<size_t>(kWatchCalls)) {
    const Clock::duration median = MedianOf(state.recent);
    if (SlowerThan(median, state.best_median, kWatchFactor)) {
      why = "the latest " + std::to_string(kWatchCalls) +
            " calls took a median of " + Milliseconds(median) + ", over " +
            std::to_string(static_cast<int>(kWatchFactor)) + " times the " +
            Milliseconds(state.best_median) + " searched";
    }
  }
  if (why.empty()) return why;
  WatchLimit& limit = state.watch_limit;
  if (limit.last_search) {
    const Clock::duration since = now - *limit.last_search;
    if (since < limit.gap) return "";
    limit.gap = since < 2 * limit.gap
                    ? std::min<Clock::duration>(2 * limit.gap, kWatchMaxGap)
                    : Clock::duration(kWatchGap);
  }
  limit.last_search = now;
  *after_slowdown = true;
  return why;
}

int ThreadTuner::Choose(const std::string& key, Clock::time_point now) {
  KeyState& state = StateFor(key);
  if (state.settled) {
    bool after_slowdown = false;
    std::string why = WhySearchAgain(state, now, &after_slowdown);
    if (!why.empty()) {
      KeyState fresh =
          after_slowdown ? StartDescending(state) : StartExploring();
      fresh.why = std::move(why);
      fresh.after_slowdown = after_slowdown;
      fresh.watch_limit = state.watch_limit;
      fresh.last_used = state.last_used;
      state = std::move(fresh);
    } else if ((state.second_look || state.capped) &&
               state.calls_since_settled >= kSecondLookCalls &&
               now - state.settled_at >= kSecondLookDelay) {
      LookAgain(state);
    }
  }
  return state.settled ? state.best_threads : state.candidates[state.candidate];
}

bool ThreadTuner::Record(const std::string& key, int threads,
                         Clock::duration elapsed, Clock::time_point now) {
  const auto found = keys_.find(key);
  if (found == keys_.end()) return false;
  KeyState& state = found->second;
  if (state.settled) {
    ++state.calls_since_settled;
    if (state.recent.size() < static_cast<size_t>(kWatchCalls)) {
      state.recent.push_back(elapsed);
    } else {
      state.recent[state.recent_next] = elapsed;
      state.recent_next = (state.recent_next + 1) % state.recent.size();
    }
    state.slow_calls_in_a_row =
        SlowerThan(elapsed, state.best_median, kSlowdownFactor)
            ? state.slow_calls_in_a_row + 1
            : 0;
    const bool slow = SlowerThan(elapsed, state.best_median, kWatchFactor);
    if (slow && !state.last_call_slow && available_cpus_) {
      // A slowdown may be starting: the meter's next window, which a
      // search the watch starts reads, begins here rather than at the
      // last search, before the work that slows these calls arrived.
      available_cpus_();
    }
    state.last_call_slow = slow;
    return false;
  }
  // Not what Choose gave for this state (the keys were forgotten between).
  if (threads != state.candidates[state.candidate]) return false;
  const bool have_best = state.best_median != Clock::duration::max();
  const bool slow = have_best && elapsed > state.best_median * kDropFactor;
  bool hopeless = false;
  bool collapsed = false;  // on its first call
  if (!state.warmed) {
    ++state.untimed_calls;
    if (state.untimed_calls == 1) {
      collapsed = have_best &&
                  elapsed > state.best_median * kFirstCallDropFactor &&
                  (state.after_slowdown ||
                   elapsed - state.best_median > kTeamChangeCost);
      hopeless = collapsed;
      if (!collapsed) {
        // The first call goes untimed even when it was quick.
        state.warmed = !slow || state.after_slowdown;
        return false;
      }
    } else if (slow) {
      hopeless = state.untimed_calls >= kMaxUntimedCalls;
      if (!hopeless) return false;
    } else {
      // Done paying for the change: this call is the first timed one.
      state.warmed = true;
    }
  }
  if (!hopeless) {
    state.samples.push_back(elapsed);
    hopeless = state.samples.size() == 1 && slow;
    if (!hopeless && state.samples.size() < static_cast<size_t>(kSamples)) {
      return false;
    }
  }
  const Clock::duration median = hopeless ? elapsed : MedianOf(state.samples);
  state.timed.emplace_back(threads, median);
  if (!hopeless && median < state.best_median) {
    state.best_median = median;
    state.best_threads = threads;
  }
  const bool small = threads == 1 && median < kSmallCall;
  const bool lost = hopeless || median > state.best_median * kTieFactor;
  const size_t timed_now = state.candidate;
  state.samples.clear();
  state.warmed = false;
  state.untimed_calls = 0;
  if (!small && !lost && ++state.candidate < state.candidates.size()) {
    return false;
  }
  state.settled = true;
  state.calls_since_settled = 0;
  state.settled_at = now;
  state.slow_calls_in_a_row = 0;
  state.last_call_slow = false;
  state.recent.clear();
  state.recent_next = 0;
  // Here a climb that neither lost nor stopped small has run out of counts.
  state.capped = !state.descending && !small && !lost &&
                 !state.looked_again &&
                 static_cast<uint64_t>(state.candidates.back()) < budget_;
  // The count that ended the climb, by losing or as the last candidate,
  // gets a second look when it came out slower than the best by at least
  // kSlowdownMinimum, unless the capped climb gets its own. A watch's
  // search gets none: the count that ended it is a smaller team, which
  // more work beside the daemon would favour, and that shows in the watch.
  if (!state.capped && !state.descending && !collapsed &&
      !state.looked_again && median - state.best_median >= kSlowdownMinimum) {
    state.second_look = timed_now;
  }
  return true;
}

void ThreadTuner::LookAgain(KeyState& state) {
  static_assert(kSecondLookCalls >= kWatchCalls,
                "a second look compares with kWatchCalls settled calls");
  state.looked_again = true;
  size_t next;
  if (state.second_look) {
    next = *state.second_look;
    state.second_look.reset();
  } else {
    state.capped = false;
    std::vector<int> allowed = CandidatesAllowedNow();
    const int last_tried = state.candidates.back();
    const auto larger = std::find_if(
        allowed.begin(), allowed.end(),
        [last_tried](int threads) { return threads > last_tried; });
    if (larger == allowed.end()) return;
    next = static_cast<size_t>(larger - allowed.begin());
    state.candidates = std::move(allowed);
  }
  // The settled count's own median, timed just now: the noise that made
  // the candidate lose may have flattered or hurt it too.
  state.best_median = MedianOf(state.recent);
  state.candidate = next;
  state.settled = false;
}

std::vector<int> ThreadTuner::CloseCounts(const std::string& key,
                                          double factor) const {
  const auto found = keys_.find(key);
  if (found == keys_.end() || !found->second.settled) return {};
  const KeyState& state = found->second;
  // A count timed twice (a second look) by its latest median.
  std::vector<std::pair<int, Clock::duration>> latest;
  for (const auto& [threads, median] : state.timed) {
    const auto same = std::find_if(latest.begin(), latest.end(),
                                   [threads = threads](const auto& entry) {
                                     return entry.first == threads;
                                   });
    if (same == latest.end()) {
      latest.emplace_back(threads, median);
    } else {
      same->second = median;
    }
  }
  std::vector<int> counts{state.best_threads};
  std::optional<std::pair<int, Clock::duration>> next;
  for (const auto& entry : latest) {
    if (entry.first == state.best_threads) continue;
    if (!next || entry.second < next->second) next = entry;
  }
  if (next && next->second <= state.best_median * factor) {
    counts.push_back(next->first);
  }
  return counts;
}

void ThreadTuner::Settle(const std::string& key, int threads,
                         Clock::duration median) {
  const auto found = keys_.find(key);
  if (found == keys_.end() || !found->second.settled) return;
  KeyState& state = found->second;
  state.best_threads = threads;
  state.best_median = median;
  state.second_look.reset();
  state.slow_calls_in_a_row = 0;
  state.last_call_slow = false;
  state.recent.clear();
  state.recent_next = 0;
}

bool ThreadTuner::Settled(const std::string& key) const {
  const auto found = keys_.find(key);
  return found != keys_.end() && found->second.settled;
}

std::string ThreadTuner::Outcome(const std::string& key) const {
  const auto found = keys_.find(key);
  if (found == keys_.end() || !found->second.settled) return "";
  const KeyState& state = found->second;
  std::string outcome = std::to_string(state.best_threads) +
                        (state.best_threads == 1 ? " thread" : " threads") +
                        " (median " + Milliseconds(state.best_median);
  for (size_t i = 0; i < state.timed.size(); ++i) {
    outcome += (i == 0 ? "; " : ", ") + std::to_string(state.timed[i].first) +
               ": " + Milliseconds(state.timed[i].second);
  }
  outcome += ")";
  if (!state.why.empty()) outcome += "; searched again: " + state.why;
  return outcome;
}

}  // namespace inference
}  // namespace quarvel
