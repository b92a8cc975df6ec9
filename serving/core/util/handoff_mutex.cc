#include "serving/core/util/handoff_mutex.h"

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace quarvel {
namespace serving {
namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) &&
                  std::atomic<uint32_t>::is_always_lock_free,
              "the state word must be a plain 32-bit word for futex(2)");

uint32_t *FutexWord(std::atomic<uint32_t> &state) {
  return reinterpret_cast<uint32_t *>(&state);
}

// Sleeps while the word holds `value`; returns at once if it does not, and
// may return early (a signal, a spurious wake-up): callers check again.
void FutexWait(std::atomic<uint32_t> &state, uint32_t value) {
  syscall(SYS_futex, FutexWord(state), FUTEX_WAIT_PRIVATE, value, nullptr,
          nullptr, 0);
}

// A poll reads the clock only every so many looks.
constexpr int kLooksPerClockRead = 16;

}  // namespace

void HandoffMutex::LockContended() {
  uint32_t held_state = kLocked;
  for (;;) {
    if (PollFor(held_state)) return;
    // Sleep, announcing it first; the exchange also takes the lock if it
    // was freed in the meantime.
    if (state_.exchange(kLockedWithSleepers, std::memory_order_acquire) ==
        kUnlocked) {
      return;
    }
    FutexWait(state_, kLockedWithSleepers);
    held_state = kLockedWithSleepers;
  }
}

bool HandoffMutex::PollFor(uint32_t held_state) {
  if (polling_.load(std::memory_order_relaxed) ||
      polling_.exchange(true, std::memory_order_acquire)) {
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + kPollFor;
  bool held = false;
  for (int look = 1; !held; ++look) {
    uint32_t expected = kUnlocked;
    if (state_.load(std::memory_order_relaxed) == kUnlocked &&
        state_.compare_exchange_weak(expected, held_state,
                                     std::memory_order_acquire)) {
      held = true;
    } else if (look % kLooksPerClockRead == 0 &&
               std::chrono::steady_clock::now() >= deadline) {
      break;
    } else {
      sched_yield();
    }
  }
  polling_.store(false, std::memory_order_release);
  return held;
}

void HandoffMutex::WakeOne() {
  syscall(SYS_futex, FutexWord(state_), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr,
          0);
}

}  // namespace serving
}  // namespace quarvel
