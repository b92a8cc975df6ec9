// The one thread a session runs its libtorch work on.
#ifndef QUARVEL_ENGINE_EXECUTION_THREAD_H_
#define QUARVEL_ENGINE_EXECUTION_THREAD_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "qv_inference.h"

namespace quarvel {
namespace inference {

// A long-lived thread that runs the tasks handed to it one at a time while
// each caller waits for its own: a call moves onto this thread, it is not
// queued behind it.
//
// Why the engine has one: libtorch's intra-op pool is OpenMP's, and with
// OpenMP every thread that enters a parallel region becomes the master of a
// team of its own, whose workers outlive the region. The daemon calls the
// engine from whichever gRPC thread took the request, so run there, every
// gRPC thread would grow a team: the cores are oversubscribed, and once
// libgomp manages more threads than there are CPUs it all but stops
// spinning, so every parallel region pays for futex wake-ups. Run here,
// there is one team, kept warm.
//
// A hand-over costs two wake-ups, one each way. Each side may first poll
// for a while (below) and only then block, so that a short task, or a call
// that follows the previous one closely, passes without a futex sleep. A
// poll keeps its CPU for the first eighth of `spin`, where most hand-overs
// complete, and then yields it between looks: yielding from the start lost
// the CPU to whatever else was runnable there for a whole time slice, and
// halved the daemon's throughput at 32 calls in flight; keeping it for the
// whole poll starved the other threads on a 2-CPU machine. Polling pays only
// when it is likely to succeed, and costs a core while it lasts, so each
// side polls only when the recent past says it will be short:
//   - the thread, waiting for the next task, polls only if the last gap
//     between a result and the next task was shorter than kPollGapFactor
//     times `spin`: calls back to back (many callers queued, each handing
//     the daemon's lock to the next) keep it polling, even when one gap now
//     and then outlasts the poll, while calls several milliseconds apart,
//     or none, find it blocked and costing nothing. It polls for the last
//     gap and a quarter more, at least `spin` and at most kPollGapFactor
//     times it: a client that sends each call as soon as the last is
//     answered leaves the thread a gap of one round trip, which for
//     requests of 64 KiB and more outlasts `spin`, and a poll that stops
//     just short of the next task leaves it a futex wake-up to pay;
//   - a caller, waiting for its result, polls for up to `spin`, and only if
//     the last task took less than that: it does not spin through a long
//     forward.
class ExecutionThread {
 public:
  // Starts the thread and names it `name` (15 characters at most; the
  // OpenMP workers it starts inherit the name). `on_start` runs on the
  // thread before any task. Throws std::system_error when no thread can be
  // started.
  ExecutionThread(const std::string &name, std::function<void()> on_start,
                  std::chrono::microseconds spin);
  // Waits for the task in progress, if any, and joins the thread. Not from
  // a task.
  ~ExecutionThread();

  ExecutionThread(const ExecutionThread &) = delete;
  ExecutionThread &operator=(const ExecutionThread &) = delete;

  // Runs `task` on the thread and returns its status; an exception that
  // leaves the task comes back as FAILED. Any thread; concurrent callers
  // take turns. Not from a task, which would wait for itself.
  Status Run(const std::function<Status()> &task);

  std::thread::id id() const { return thread_.get_id(); }

 private:
  enum class State { kIdle, kPosted, kDone, kStopping };
  static constexpr int kPollGapFactor = 4;
  // A poll keeps its CPU for the first 1/kKeepCpuShare of `spin`.
  static constexpr int kKeepCpuShare = 8;

  void Loop(const std::string &name, const std::function<void()> &on_start);
  // Waits until the state is one of `a` or `b`: polls for up to
  // `poll_for`, then blocks on `changed`.
  State AwaitState(State a, State b, std::condition_variable &changed,
                   std::chrono::steady_clock::duration poll_for);
  // Sets the state under mutex_ and wakes a waiter on `changed`.
  void SetState(State state, std::condition_variable &changed);

  const std::chrono::microseconds spin_;
  // Held by a caller for the whole of its Run: one task at a time.
  std::mutex turn_mutex_;
  // Guards the changes of state_ that a blocked waiter must not miss;
  // state_ is atomic so that the polling side reads it without the lock.
  std::mutex mutex_;
  std::condition_variable posted_;  // the thread waits: kPosted, kStopping
  std::condition_variable done_;    // the caller waits: kDone
  std::atomic<State> state_{State::kIdle};
  // Written by the caller before kPosted, read by the thread after.
  const std::function<Status()> *task_ = nullptr;
  // Written by the thread before kDone, read by the caller after.
  Status result_;
  // Whether the last task took less than spin_: written by the thread, read
  // by the next caller to decide whether to poll for its result.
  std::atomic<bool> last_task_short_{true};
  std::thread thread_;  // last: starts once the members above exist
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_EXECUTION_THREAD_H_
