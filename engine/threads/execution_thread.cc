/*
 * Hands one task at a time from a calling thread to a long-lived thread and hands its status back.
 * Run posts a pointer to the task and waits for kDone; Loop, on the other thread, waits for
 * kPosted, runs the task, stores the status and sets kDone. The atomic state decides whose turn it
 * is to touch task_ and result_, so neither needs a lock of its own. Both sides wait through
 * AwaitState, which may poll before it blocks, and the destructor's kStopping ends Loop.
 */
#include "threads/execution_thread.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "engine_status.h"

namespace quarvel {
namespace inference {
namespace {

// A poll reads the clock only every so many turns.
constexpr int kTurnsPerClockRead = 32;

void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

ExecutionThread::ExecutionThread(const std::string &name,
                                 std::function<void()> on_start,
                                 std::chrono::microseconds spin)
    : spin_(spin), thread_([this, name, on_start = std::move(on_start)] {
        Loop(name, on_start);
      }) {}

ExecutionThread::~ExecutionThread() {
  {
    // Waits out a Run in progress; no Run can start after this one.
    std::lock_guard<std::mutex> turn(turn_mutex_);
    SetState(State::kStopping, posted_);
  }
  thread_.join();
}

Status ExecutionThread::Run(const std::function<Status()> &task) {
  std::lock_guard<std::mutex> turn(turn_mutex_);
  // A plain pointer is enough: Run does not return before kDone, so the caller's task outlives its
  // use.
  task_ = &task;
  SetState(State::kPosted, posted_);
  AwaitState(State::kDone, State::kDone, done_,
             last_task_short_.load(std::memory_order_relaxed)
                 ? std::chrono::steady_clock::duration(spin_)
                 : std::chrono::steady_clock::duration{0});
  Status result = std::move(result_);
  // No waiter to wake: the thread waits for kPosted or kStopping.
  state_.store(State::kIdle);
  return result;
}

void ExecutionThread::Loop(const std::string &name,
                           const std::function<void()> &on_start) {
  // Linux takes at most 15 characters and refuses longer names whole.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  on_start();
  // The first task after start or after a pause finds the thread blocked.
  std::chrono::steady_clock::duration poll_for{0};
  auto done_at = std::chrono::steady_clock::now();
  while (AwaitState(State::kPosted, State::kStopping, posted_, poll_for) ==
         State::kPosted) {
    const auto started_at = std::chrono::steady_clock::now();
    using Duration = std::chrono::steady_clock::duration;
    // With a spin of 100 us, a gap of 200 us gives a poll of 250 us, 40 us is raised to 100 us,
    // 350 us is held to 400 us, and a gap of 400 us or more gives no poll.
    const Duration gap = started_at - done_at;
    const Duration longest_poll = kPollGapFactor * spin_;
    poll_for = gap < longest_poll
                   ? std::clamp<Duration>(gap + gap / 4, spin_, longest_poll)
                   : Duration{0};
    try {
      result_ = (*task_)();
    } catch (const std::exception &e) {
      result_ = Failure(std::string("an engine task failed: ") + e.what());
    } catch (...) {
      result_ = Failure("an engine task failed with an unknown exception");
    }
    done_at = std::chrono::steady_clock::now();
    // Relaxed order will do, because the flag only decides how long a caller polls; an outdated
    // value costs time, not correctness.
    last_task_short_.store(done_at - started_at < spin_,
                           std::memory_order_relaxed);
    SetState(State::kDone, done_);
  }
}

ExecutionThread::State ExecutionThread::AwaitState(
    State a, State b, std::condition_variable &changed,
    std::chrono::steady_clock::duration poll_for) {
  const auto reached = [this, a, b] {
    const State state = state_.load();
    return state == a || state == b;
  };
  if (poll_for.count() > 0 && !reached()) {
    const auto start = std::chrono::steady_clock::now();
    const auto keep_cpu_until = start + spin_ / kKeepCpuShare;
    const auto deadline = start + poll_for;
    for (int turn = 1; !reached(); ++turn) {
      if (turn % kTurnsPerClockRead != 0) {
        CpuRelax();
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      if (now >= keep_cpu_until) std::this_thread::yield();
    }
  }
  if (!reached()) {
    // SetState stores under the same mutex, so a change cannot slip in between the last check and
    // the sleep and lose its wake-up.
    std::unique_lock<std::mutex> lock(mutex_);
    changed.wait(lock, reached);
  }
  return state_.load();
}

void ExecutionThread::SetState(State state, std::condition_variable &changed) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    state_.store(state);
  }
  // One wake-up is enough: only the thread waits on posted_, and turn_mutex_ lets a single caller
  // wait on done_.
  changed.notify_one();
}

}  // namespace inference
}  // namespace quarvel
