// Chooses the intra-op thread count of each kind of call by timing calls.
#ifndef QUARVEL_ENGINE_THREAD_TUNER_H_
#define QUARVEL_ENGINE_THREAD_TUNER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarvel {
namespace inference {

// How many threads suit a model depends on its size and on how busy the
// machine is: a small model runs fastest on one thread, a large one on many
// on an idle machine and on few beside other work. No rule fixed in advance
// gets both, so the tuner measures. Calls are grouped by a key (the model
// and its input shapes); for each key it:
//
//   exploring: a call that takes under kSmallCall at one thread stays
//     there: more threads could save it a fraction of a millisecond at
//     most, its timings at larger counts differ mostly by noise, and each
//     member of a larger team spin-waits after every call (an identity
//     model that drifted onto 15 threads that way cost 20% of a core at
//     100 calls a second instead of 11-13%; timed 10 ms apart, its calls
//     took 0.09 ms). Otherwise it
//     times kSamples calls at each candidate count in turn (1, 2,
//     4, ... and the budget itself), as long as none is slower than the
//     best so far by more than kTieFactor: past the fastest count, larger
//     teams only lose more, but two counts within the noise of each other
//     say nothing yet (a ResNet-18 timed 37.5 ms at 2 threads and 38.3 ms
//     at 4, and took 26.5 ms at 8). The
//     calls that pay for the change of team go untimed: the first call at
//     each count, and after it, up to kMaxUntimedCalls calls in all, each
//     call that is still over kDropFactor times the best median so far.
//     After a change of count, and most after a team grows, the first
//     calls are slow (a ResNet-18 took 105-150 ms on its first call at 15
//     threads, after calls at 8, and 13-17 ms a call after that; the
//     1024-4096-4096-10 MLP took 32-68, 18-24, 10-28 and at times 13.6 ms
//     on its first four calls at 15, then 1.7-2.6 ms, against 2.3-3.5 ms
//     at 8: timed from its second call, 15 lost every search on a quiet
//     machine, and 15 fixed threads served it at 2.2 ms). It tries no count
//     above twice the CPUs that have lately been free, and always 2 when the
//     budget allows: on a busy machine a team far larger than the free CPUs
//     waits at every barrier for members that have no CPU, yet the scheduler
//     shares the CPUs with other processes, so a team somewhat larger often
//     still wins (beside 7 spinning processes a ResNet-18 took 29 ms on 4
//     threads, 56 ms on 2 and over 500 ms on 8, while a limit of the free CPUs
//     alone held it to 2). A team too large for a busy machine can be 15 to 50
//     times slower, and its calls should be few: a count ends the exploration
//     after its first call if that took over kFirstCallDropFactor times
//     the best median so far and over kTeamChangeCost more (more than a
//     new team costs), after its untimed calls if the last of
//     kMaxUntimedCalls was still over kDropFactor times it, or after its
//     first timed call if that was. In a search the watch started, only
//     the first call goes untimed and kTeamChangeCost does not apply: the
//     watch fires when work beside the daemon has arrived, and then slow
//     calls at a large count are that count's own (with 7 spinning
//     processes started after the search, ResNet-18 at batch 8 and the MLP
//     served at 1.5 to 3.4 times the p50 of the build before, whose
//     searches dropped a count at its first slow call). Such a search also
//     goes down rather than up: it starts at the largest count below the
//     one that slowed down and no larger than the CPUs free while the slow
//     calls ran (beside 7 spinning processes, ResNet-18's collapse at 15
//     threads, 1 s a call, held at 14, the twice-the-free-CPUs limit of an
//     exploration, for 4 calls more; and read since the last search, the
//     free CPUs count the quiet time before the load arrived), with the
//     slowed count's latest calls as the best so far,
//     and goes on down while counts are not slower than the best by more
//     than kTieFactor. Work beside the daemon makes large teams slow, not
//     small ones fast, and climbing from 1 thread spent the calls at the
//     counts furthest from the answer (the MLP, settled on 15 threads when
//     quiet, served beside 7 spinning processes at 1.7 times the p50 of a
//     build settled on 8, while its watch climbed back from 1 thread);
//   second look: one noisy stretch can make the count above the fastest
//     look slower than it is, and end the climb too early (a ResNet-18
//     timed 40 ms at 8 threads against 30 ms at 4 while the search ran,
//     then served at 44 ms on 4; 8 threads took 20 ms a call moments
//     later), or make the last count lose a near tie (on a quiet machine
//     a ResNet-18 timed 20.1 ms at 15 threads against 19.0 ms at 8, and
//     then served at 19 ms on 8 against 15 ms on 15). So when the count
//     that ended the climb, by losing or as the last candidate, was slower
//     than the best by at least kSlowdownMinimum, and not by a collapse on
//     its untimed call, it is timed once more (not after a watch's search,
//     whose last count is a smaller team: beside 7 spinning processes,
//     ResNet-18's look again at 4 threads after settling on 8 cost calls
//     at 18-23 ms against 13-15 ms, and a team regrown after them) after
//     kSecondLookCalls settled calls and kSecondLookDelay, against the
//     median of the latest settled calls. If it wins then, the climb goes
//     on from it; either way there is no third look until the next
//     exploration. A climb that ended because the free CPUs allowed no
//     larger count gets a second look after as many calls and as long, at
//     the next count the CPUs free by then allow, if any: beside work that
//     comes and goes, a search can meet a busy moment (a ResNet-18 beside
//     7 spinning processes searched while 1 CPU was free, settled on 2
//     threads at 53 ms, and took 22 ms a call on 8 threads moments later);
//   settled: runs every call at the count with the lowest median, and
//     watches it. The load on the machine changes after a search: work
//     that starts beside the daemon can make the chosen team many times
//     slower (a ResNet-18 settled on 15 threads at 32 ms a call went to
//     1 s a call when the machine filled up). So it searches again at once
//     when the median of the latest kWatchCalls calls is over kWatchFactor
//     times the median the search measured at the chosen count, or when
//     kSlowCallsBeforeRecheck calls in a row each took over
//     kSlowdownFactor times it (a collapse shows sooner that way), in
//     either case by at least kSlowdownMinimum more. A noisy machine must
//     not keep the engine searching: the first search the watch starts
//     goes at once, and each later one waits until kWatchGap has passed
//     since the one before; the gap doubles, up to kWatchMaxGap, while the
//     watch keeps firing within twice the gap, and falls back to kWatchGap
//     once it has not. Calls that got faster say nothing to the watch, so
//     the tuner also searches again after kRecheckCalls calls and
//     kRecheckInterval, or after kRecheckMaxInterval whatever the call
//     count: once work beside the daemon has gone, a larger team may win
//     again.
//
// Keys are kept for at most kMaxKeys kinds of call, and kMaxKeyBytes of
// key text; past either, the key used least recently is forgotten (a
// client that sends ever new shapes must not grow memory without bound,
// and the shapes in steady use keep their counts). A forgotten key is
// searched again when it comes back.
//
// Only the engine thread uses a tuner (not thread-safe); it runs the
// thread setters between calls, never during one.
class ThreadTuner {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kSamples = 3;
  static constexpr double kTieFactor = 1.1;
  static constexpr double kFirstCallDropFactor = 12.0;
  static constexpr std::chrono::milliseconds kTeamChangeCost{200};
  static constexpr double kDropFactor = 2.0;
  static constexpr int kMaxUntimedCalls = 5;
  // Well above the spread of a busy machine, where a few calls in a row
  // at twice the median happen without a change of load.
  static constexpr double kSlowdownFactor = 4.0;
  static constexpr int kSlowCallsBeforeRecheck = 3;
  // A median of this many calls shrugs off a few slow ones.
  static constexpr int kWatchCalls = 10;
  static constexpr double kWatchFactor = 2.0;
  // Calls of a few microseconds often take several times their median (a
  // thread preempted, a cache gone cold); searching again for those would
  // only cost more calls.
  static constexpr std::chrono::milliseconds kSlowdownMinimum{1};
  static constexpr std::chrono::seconds kWatchGap{30};
  static constexpr std::chrono::seconds kWatchMaxGap{240};
  static constexpr std::chrono::microseconds kSmallCall{500};
  // Long enough for a burst of other work to have passed.
  static constexpr int64_t kSecondLookCalls = 20;
  static constexpr std::chrono::seconds kSecondLookDelay{2};
  static constexpr int64_t kRecheckCalls = 2000;
  static constexpr std::chrono::seconds kRecheckInterval{30};
  static constexpr std::chrono::seconds kRecheckMaxInterval{300};
  static constexpr size_t kMaxKeys = 256;
  static constexpr size_t kMaxKeyBytes = size_t{1} << 20;

  // Candidates from 1 to `budget` (at least 1). `available_cpus`, if set,
  // is asked at the start of each exploration how many CPUs have been free
  // lately (IdleCpuMeter); the candidates then stop at twice that. Each
  // call measures a window that the call before began: the tuner also
  // calls it, and ignores the answer, at the first of a run of slow
  // settled calls, so that a search the watch then starts sees the CPUs
  // free while they ran.
  explicit ThreadTuner(uint64_t budget,
                       std::function<uint64_t()> available_cpus = nullptr);

  // The count to run the next call of `key` at.
  int Choose(const std::string& key, Clock::time_point now);
  // The time a successful call of `key` took at `threads`, which Choose
  // gave. Failed calls are not recorded: a refusal says nothing of speed.
  // True when this call ended an exploration of `key`; Outcome then tells
  // what it found.
  bool Record(const std::string& key, int threads, Clock::duration elapsed,
              Clock::time_point now);
  // Whether the last exploration of `key` has ended (a recheck begins in
  // Choose); a key never chosen has had none.
  bool Settled(const std::string& key) const;
  // "8 threads (median 21.1 ms; 1: 99.4 ms, 2: 65.1 ms, ...)": the count
  // `key` settled on and the medians of the counts tried, and for a search
  // that the watch or the recheck started, why ("...; searched again:
  // 3 calls in a row took over 4 times the 21.1 ms searched"). Empty for a
  // key that has not settled.
  std::string Outcome(const std::string& key) const;

  // The count `key` settled on, then the count of its exploration with
  // the next lowest median if that was within `factor` times the settled
  // one's: a pair whose order a few calls on a busy machine may have got
  // wrong, for the caller to time again. Empty for a key not settled.
  std::vector<int> CloseCounts(const std::string& key, double factor) const;
  // Makes `threads` the count the settled `key` runs at, with `median` the
  // time the watch compares its calls with: what the caller measured when
  // it timed the counts again. Ends any second look the exploration had
  // due, since that timing was a closer look. Does nothing to a key not
  // settled.
  void Settle(const std::string& key, int threads, Clock::duration median);

  // Every candidate up to the budget, whatever is free.
  const std::vector<int>& candidates() const { return candidates_; }

 private:
  // When the watch last started a search of a key, and how long the next
  // must wait; kept across the key's searches.
  struct WatchLimit {
    std::optional<Clock::time_point> last_search;
    Clock::duration gap = kWatchGap;
  };

  struct KeyState {
    bool settled = false;
    std::vector<int> candidates;  // this exploration's
    size_t candidate = 0;         // while exploring: the one being timed
    int untimed_calls = 0;        // of that candidate so far
    bool warmed = false;          // its untimed calls are over
    std::vector<Clock::duration> samples;  // of that candidate
    Clock::duration best_median = Clock::duration::max();
    int best_threads = 1;
    // Each count tried in this exploration and its median (for one dropped
    // early, the call that ended it).
    std::vector<std::pair<int, Clock::duration>> timed;
    // Why this exploration began, for a search after the first.
    std::string why;
    // The watch began it: the machine has filled up, and a slow call is
    // more likely a team too large than one that has just grown, so only
    // the first call at each count goes untimed.
    bool after_slowdown = false;
    // The candidates go down from the count that slowed down, which is
    // the first best (the watch's search).
    bool descending = false;
    int64_t calls_since_settled = 0;
    int slow_calls_in_a_row = 0;  // while settled
    // While settled: the latest call took over kWatchFactor times
    // best_median, and kSlowdownMinimum more.
    bool last_call_slow = false;
    Clock::time_point settled_at;
    // While settled: the candidate to look at again, if any. Once a second
    // look has begun, this exploration gets no other.
    std::optional<size_t> second_look;
    // While settled: the climb ran out of counts below the budget, since
    // the free CPUs allowed no larger one; the second look then asks them
    // again.
    bool capped = false;
    bool looked_again = false;
    // While settled: the latest kWatchCalls calls, oldest overwritten
    // first.
    std::vector<Clock::duration> recent;
    size_t recent_next = 0;
    WatchLimit watch_limit;
    uint64_t last_used = 0;  // the tuner's use count at its latest Choose
  };

  // Why a settled state should be searched again now, or "" when it
  // should not (or the watch must wait). Updates its WatchLimit when the
  // watch starts a search.
  // `after_slowdown` tells whether the watch started it, rather than the
  // recheck.
  std::string WhySearchAgain(KeyState& state, Clock::time_point now,
                             bool* after_slowdown) const;
  // The state of `key`, made exploring if new; forgets the least recently
  // used keys to make room.
  KeyState& StateFor(const std::string& key);

  // Starts the second look of a settled state, unless it was capped and
  // the CPUs free now still allow no larger count.
  void LookAgain(KeyState& state);

  // The candidates up to twice the CPUs free now (at least 2), within the
  // budget.
  std::vector<int> CandidatesAllowedNow() const;
  // A fresh state, exploring the candidates allowed now.
  KeyState StartExploring() const;
  // A fresh state for the watch's search of `settled`: the candidates up
  // to the CPUs free now and below its count, largest first, against its
  // count at the time its latest calls took. With no count below,
  // StartExploring's.
  KeyState StartDescending(const KeyState& settled) const;
  // The median of the settled state's calls that made the watch fire.
  static Clock::duration LatestMedian(const KeyState& settled);

  const uint64_t budget_;
  const std::function<uint64_t()> available_cpus_;
  std::vector<int> candidates_;
  std::unordered_map<std::string, KeyState> keys_;
  size_t key_bytes_ = 0;  // the length of every key in keys_
  uint64_t uses_ = 0;     // Choose calls so far
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_THREAD_TUNER_H_
