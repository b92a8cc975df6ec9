#include "serving/core/util/handoff_mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace quarvel {
namespace serving {
namespace {

// Many threads, each taking the lock many times. Held for a while now and
// then, so that waiters outlast the poll and sleep, which is where a lost
// wake-up would leave a thread asleep for good: the test would then hang
// until ctest's timeout. The counter is a plain int: a lapse in exclusion
// shows as a wrong total (and as a race under TSan).
TEST(HandoffMutexTest, ExcludesAndWakesEverySleeper) {
  constexpr int kThreads = 16;
  constexpr int kRounds = 4000;
  HandoffMutex mutex;
  int counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&mutex, &counter, t] {
      for (int round = 0; round < kRounds; ++round) {
        std::lock_guard<HandoffMutex> lock(mutex);
        const int seen = counter;
        if ((round + t) % 500 == 0) {
          // Longer than a poll lasts, so the others go to sleep.
          std::this_thread::sleep_for(HandoffMutex::kPollFor * 2);
        }
        counter = seen + 1;
      }
    });
  }
  for (std::thread &thread : threads) thread.join();
  EXPECT_EQ(counter, kThreads * kRounds);
}

TEST(HandoffMutexTest, TryLockFailsWhileHeldAndSucceedsAfter) {
  HandoffMutex mutex;
  ASSERT_TRUE(mutex.try_lock());
  bool taken_elsewhere = true;
  std::thread([&] { taken_elsewhere = mutex.try_lock(); }).join();
  EXPECT_FALSE(taken_elsewhere);
  mutex.unlock();
  std::thread([&] {
    taken_elsewhere = mutex.try_lock();
    if (taken_elsewhere) mutex.unlock();
  }).join();
  EXPECT_TRUE(taken_elsewhere);
}

// A waiter that slept takes the lock marked as having sleepers, so the
// unlock after it still wakes the next one: with one holder and two
// sleepers, both sleepers get the lock in turn.
TEST(HandoffMutexTest, SleepersBehindASleeperAreWoken) {
  HandoffMutex mutex;
  mutex.lock();
  int entered = 0;
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      std::lock_guard<HandoffMutex> lock(mutex);
      ++entered;
    });
  }
  // Long enough for every waiter to give up polling and sleep.
  std::this_thread::sleep_for(HandoffMutex::kPollFor * 20);
  mutex.unlock();
  for (std::thread &waiter : waiters) waiter.join();
  EXPECT_EQ(entered, 3);
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
