// A plain mutex whose hand-over to the next holder seldom waits for a thread
// to wake.
#ifndef QUARVEL_SERVING_CORE_UTIL_HANDOFF_MUTEX_H_
#define QUARVEL_SERVING_CORE_UTIL_HANDOFF_MUTEX_H_

#include <atomic>
#include <chrono>
#include <cstdint>

namespace quarvel {
namespace serving {

// Non-recursive and exclusive, like std::mutex, and usable wherever a
// Lockable is (std::lock_guard, std::unique_lock).
//
// Why not std::mutex: when it is contended and held for tens of
// microseconds at a time, its waiters sleep, and every hand-over then waits
// for the next holder to be woken, which takes 30-60 us on a virtual
// machine: as long as the work the lock guards. Here one waiter at a time
// polls for the lock instead of sleeping, and takes it the moment it is
// free; the others sleep. A sleeper woken by an unlock becomes the poller
// if the place is free, so that its wake-up overlaps the next holder's work
// rather than following it.
//
// Polling is bounded: at most one thread polls, for at most kPollFor, and
// it yields its CPU between looks, so that on a machine with few CPUs the
// holder and the threads it waits for are not kept from running (keeping
// the CPU instead halved the throughput of a daemon on 2 CPUs). An
// uncontended lock costs one atomic instruction each way. Sleepers are not
// served in order, as with std::mutex.
//
// The state word: kUnlocked, kLocked (no thread sleeps on it), or
// kLockedWithSleepers (some thread may sleep on it; the unlock wakes one).
// A thread that has slept takes the lock as kLockedWithSleepers, since
// others may still sleep behind it; that keeps a sleeper from being
// forgotten.
class HandoffMutex {
 public:
  static constexpr std::chrono::microseconds kPollFor{200};

  HandoffMutex() = default;
  HandoffMutex(const HandoffMutex &) = delete;
  HandoffMutex &operator=(const HandoffMutex &) = delete;

  void lock() {
    uint32_t expected = kUnlocked;
    if (!state_.compare_exchange_strong(expected, kLocked,
                                        std::memory_order_acquire)) {
      LockContended();
    }
  }
  bool try_lock() {
    uint32_t expected = kUnlocked;
    return state_.compare_exchange_strong(expected, kLocked,
                                          std::memory_order_acquire);
  }
  void unlock() {
    if (state_.exchange(kUnlocked, std::memory_order_release) ==
        kLockedWithSleepers) {
      WakeOne();
    }
  }

 private:
  enum : uint32_t { kUnlocked = 0, kLocked = 1, kLockedWithSleepers = 2 };

  void LockContended();
  // Polls for up to kPollFor if no other thread polls; true once the lock
  // is held, in state `held_state`.
  bool PollFor(uint32_t held_state);
  void WakeOne();

  std::atomic<uint32_t> state_{kUnlocked};
  std::atomic<bool> polling_{false};  // a thread is in PollFor
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_UTIL_HANDOFF_MUTEX_H_
