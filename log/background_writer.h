// Records on their way to a file descriptor, written by a thread of their own.
//
// Queue() copies a record into a bounded buffer and returns; the writer
// thread writes what has gathered there at most kBatchInterval later, in one
// write(2) call. WriteThrough() first writes every record queued before it
// and then its own, in the same call, before it returns: records leave in
// the order of the calls that handed them over, and a record written through
// has reached the descriptor when the call returns.
//
// Nothing is dropped and memory stays bounded: when the buffer holds
// kCapacity bytes while the batch before it is still being written (the
// descriptor's reader has stopped reading), Queue() waits for room, so the
// callers slow down to the reader's pace. The writer holds at most two
// batches of kCapacity; a single record larger than that waits for an empty
// buffer and goes alone.
//
// Flush() writes everything queued. FlushAfterFatalSignal() does the same
// from a signal handler, waiting a bounded time for the locks. Stop() flushes
// and turns every later Queue() into WriteThrough(): at exit, and in the
// child of a fork, which has no writer thread.
//
// Thread safety: every member may be called from any thread at once, except
// the fork handlers (see there). Lock order: write_mutex_, then mutex_.
#ifndef QUARVEL_LOG_BACKGROUND_WRITER_H_
#define QUARVEL_LOG_BACKGROUND_WRITER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace quarvel::log_internal {

class BackgroundWriter {
 public:
  static constexpr size_t kCapacity = 256 * 1024;
  static constexpr std::chrono::milliseconds kBatchInterval{5};

  // Does not own `fd`. The writer thread starts with the first Queue().
  explicit BackgroundWriter(int fd) : fd_(fd) {}

  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  void Queue(std::string_view record);
  void WriteThrough(std::string_view record);
  void Flush() { WriteThrough({}); }
  // Async-signal-safe as far as the locks go: it only tries them, for up to
  // about 200 ms, and gives up if the thread it interrupted holds them.
  void FlushAfterFatalSignal();
  void Stop();

  // pthread_atfork handlers: BeforeFork() takes both locks, so that the
  // child inherits no half-written buffer; the child keeps none of the
  // parent's queued records (the parent writes them) and writes through.
  void BeforeFork();
  void AfterForkInParent();
  void AfterForkInChild();

 private:
  // The writer thread's loop; it never returns.
  void Run();
  // Starts the writer thread if it has not started; false if it cannot be.
  // Requires mutex_.
  bool EnsureWriterLocked();
  // Writes everything queued, then `record`. Requires write_mutex_ and not
  // mutex_.
  void DrainAndWrite(std::string_view record);

  const int fd_;

  // Held by whoever writes to fd_, so that a batch in flight is done before
  // the next one starts.
  std::mutex write_mutex_;
  std::string writing_;  // guarded by write_mutex_: the batch being written

  std::mutex mutex_;
  std::condition_variable work_;  // the writer waits for records
  std::condition_variable room_;  // Queue() waits for room in pending_
  // Guarded by mutex_.
  std::string pending_;     // queued records, oldest first
  bool background_ = true;  // false once stopped: write through
  bool writer_started_ = false;
  bool writer_idle_ = false;  // the writer waits with nothing queued
};

}  // namespace quarvel::log_internal

#endif  // QUARVEL_LOG_BACKGROUND_WRITER_H_
