// The engine's execution thread: where tasks run, what comes back, turns
// between callers, and shutdown. Every case runs with no polling (each
// hand-over blocks), a short poll and a poll longer than any test, so that
// both the polling and the blocking paths of both sides are exercised.
#include "threads/execution_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace quarvel {
namespace inference {
namespace {

using ::testing::HasSubstr;
using std::chrono::microseconds;

constexpr char kName[] = "qv-test-exec";

Status Ok() { return Status(); }

class EngineExecutionThreadTest : public ::testing::TestWithParam<microseconds> {
 protected:
  std::unique_ptr<ExecutionThread> Start(std::function<void()> on_start = [] {}) {
    return std::make_unique<ExecutionThread>(kName, std::move(on_start),
                                             GetParam());
  }
};

TEST_P(EngineExecutionThreadTest, RunsEveryTaskOnItsOneThread) {
  const std::unique_ptr<ExecutionThread> thread = Start();
  std::vector<std::thread::id> seen(5);
  // From this thread and from four others, one after another.
  thread->Run([&seen] {
    seen[0] = std::this_thread::get_id();
    return Ok();
  });
  for (size_t i = 1; i < seen.size(); ++i) {
    std::thread([&thread, &seen, i] {
      thread->Run([&seen, i] {
        seen[i] = std::this_thread::get_id();
        return Ok();
      });
    }).join();
  }
  EXPECT_NE(thread->id(), std::this_thread::get_id());
  for (const std::thread::id& id : seen) EXPECT_EQ(id, thread->id());
}

TEST_P(EngineExecutionThreadTest, NamesTheThread) {
  const std::unique_ptr<ExecutionThread> thread = Start();
  char name[16] = {};
  thread->Run([&name] {
    pthread_getname_np(pthread_self(), name, sizeof(name));
    return Ok();
  });
  EXPECT_STREQ(name, kName);
}

TEST_P(EngineExecutionThreadTest, RunsOnStartOnTheThreadBeforeAnyTask) {
  std::thread::id start_id;
  bool started = false;
  const std::unique_ptr<ExecutionThread> thread = Start([&] {
    start_id = std::this_thread::get_id();
    started = true;
  });
  bool started_before_task = false;
  thread->Run([&] {
    started_before_task = started;
    return Ok();
  });
  EXPECT_TRUE(started_before_task);
  EXPECT_EQ(start_id, thread->id());
}

TEST_P(EngineExecutionThreadTest, ReturnsEachTasksStatus) {
  const std::unique_ptr<ExecutionThread> thread = Start();
  for (int i = 0; i < 100; ++i) {
    const Status status = thread->Run([i] {
      return i % 2 == 0 ? Status(INVALID_INPUTS, "call " + std::to_string(i))
                        : Status();
    });
    if (i % 2 == 0) {
      EXPECT_EQ(status.code(), INVALID_INPUTS);
      EXPECT_EQ(status.message(), "call " + std::to_string(i));
    } else {
      EXPECT_TRUE(status.ok()) << status.message();
    }
  }
}

TEST_P(EngineExecutionThreadTest, AnExceptionComesBackAsFailedAndTheThreadCarriesOn) {
  const std::unique_ptr<ExecutionThread> thread = Start();
  const Status thrown =
      thread->Run([]() -> Status { throw std::runtime_error("boom"); });
  EXPECT_EQ(thrown.code(), FAILED);
  EXPECT_THAT(thrown.message(), HasSubstr("boom"));
  const Status odd = thread->Run([]() -> Status { throw 7; });
  EXPECT_EQ(odd.code(), FAILED);
  EXPECT_TRUE(thread->Run(Ok).ok());
}

TEST_P(EngineExecutionThreadTest, ConcurrentCallersTakeTurns) {
  const std::unique_ptr<ExecutionThread> thread = Start();
  constexpr int kCallers = 8;
  constexpr int kCallsEach = 200;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  int total = 0;  // written by tasks only, so only ever by one at a time
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&] {
      for (int i = 0; i < kCallsEach; ++i) {
        const Status status = thread->Run([&] {
          if (running.fetch_add(1) != 0) overlaps.fetch_add(1);
          ++total;
          std::this_thread::yield();
          running.fetch_sub(1);
          return Ok();
        });
        EXPECT_TRUE(status.ok());
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(total, kCallers * kCallsEach);
}

// A thread that missed the request to stop would hang here until the
// test's timeout.
TEST_P(EngineExecutionThreadTest, EndsWhenIdle) { Start().reset(); }

TEST_P(EngineExecutionThreadTest, EndingWaitsForTheTaskInProgress) {
  std::unique_ptr<ExecutionThread> thread = Start();
  std::promise<void> task_started;
  std::promise<void> release_task;
  std::shared_future<void> released = release_task.get_future().share();
  std::atomic<bool> task_finished{false};
  std::atomic<bool> destroyed{false};
  std::thread caller([&] {
    thread->Run([&] {
      task_started.set_value();
      released.wait();
      task_finished = true;
      return Ok();
    });
  });
  task_started.get_future().wait();
  std::thread destroyer([&] {
    thread.reset();
    destroyed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(destroyed.load());
  release_task.set_value();
  caller.join();
  destroyer.join();
  EXPECT_TRUE(task_finished.load());
  EXPECT_TRUE(destroyed.load());
}

// CPU time the calling thread has used.
std::chrono::nanoseconds ThisThreadCpuTime() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// Polling pays only for hand-overs that come close together; between calls
// that are further apart than the poll, neither side may burn its CPU. With
// a poll on every hand-over, each side below would use a whole poll of CPU
// per call: 30 ms in all.
TEST(EngineExecutionThreadIdleTest, NeitherSidePollsWhenCallsAreFarApart) {
  constexpr auto kSpin = std::chrono::milliseconds(1);
  constexpr int kCalls = 30;
  ExecutionThread thread(kName, [] {}, kSpin);
  const auto thread_cpu = [&thread] {
    std::chrono::nanoseconds cpu{};
    thread.Run([&cpu] {
      cpu = ThisThreadCpuTime();
      return Ok();
    });
    return cpu;
  };
  // Sparse calls: the thread waits 20 ms for each.
  const std::chrono::nanoseconds thread_before = thread_cpu();
  for (int i = 0; i < kCalls; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    thread.Run(Ok);
  }
  const std::chrono::nanoseconds thread_used = thread_cpu() - thread_before;
  // Long tasks: the caller waits 5 ms for each.
  thread.Run([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return Ok();
  });
  const std::chrono::nanoseconds caller_before = ThisThreadCpuTime();
  for (int i = 0; i < kCalls; ++i) {
    thread.Run([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return Ok();
    });
  }
  const std::chrono::nanoseconds caller_used =
      ThisThreadCpuTime() - caller_before;
  const auto in_ms = [](std::chrono::nanoseconds cpu) {
    return std::chrono::duration<double, std::milli>(cpu).count();
  };
  EXPECT_LT(in_ms(thread_used), 10.0) << "ms of CPU on the engine thread";
  EXPECT_LT(in_ms(caller_used), 10.0) << "ms of CPU on the caller";
}

// Times the engine thread has blocked (voluntary context switches), read
// on the thread itself.
long ThreadBlockedCount(ExecutionThread& thread) {
  long blocked = 0;
  thread.Run([&blocked] {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    blocked = usage.ru_nvcsw;
    return Ok();
  });
  return blocked;
}

// A client that sends each call as soon as the last is answered leaves the
// thread a gap of one round trip, which for large requests outlasts the
// spin; the thread polls for about as long as the last gap, so such calls
// do not find it blocked. Gaps of 1.5 times the spin, which a poll of just
// the spin would miss on every call.
TEST(EngineExecutionThreadIdleTest, PollsThroughGapsABitLongerThanTheSpin) {
  constexpr auto kSpin = std::chrono::milliseconds(2);
  constexpr int kCalls = 40;
  constexpr int kAttempts = 3;
  ExecutionThread thread(kName, [] {}, kSpin);
  // A caller or the thread preempted in a gap may outlast a poll, and on a
  // machine busy with other tests that can happen on most calls of a run.
  // A thread that does not poll through such gaps blocks on every call of
  // every run, so one run with fewer than half blocked shows it does.
  std::vector<long> blocked_per_attempt;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    const long blocked_before = ThreadBlockedCount(thread);
    for (int i = 0; i < kCalls; ++i) {
      // The caller keeps its CPU through the gap: a sleep's late wake-up on
      // a busy machine would lengthen the gap past any poll.
      const auto until = std::chrono::steady_clock::now() + kSpin * 3 / 2;
      while (std::chrono::steady_clock::now() < until) {
      }
      thread.Run(Ok);
    }
    blocked_per_attempt.push_back(ThreadBlockedCount(thread) - blocked_before);
    if (blocked_per_attempt.back() < kCalls / 2) return;
  }
  ADD_FAILURE() << "blocked waits in " << kCalls << " calls, in each of "
                << kAttempts << " runs: "
                << ::testing::PrintToString(blocked_per_attempt);
}

INSTANTIATE_TEST_SUITE_P(Polling, EngineExecutionThreadTest,
                         ::testing::Values(microseconds(0), microseconds(50),
                                           microseconds(60000000)),
                         [](const ::testing::TestParamInfo<microseconds>& info) {
                           return std::to_string(info.param.count()) + "us";
                         });

}  // namespace
}  // namespace inference
}  // namespace quarvel
