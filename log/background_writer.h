// Records on their way to a file descriptor, written by a thread of their own.
//
// Queue() copies an info record, not yet formatted, into a bounded buffer
// and returns; the writer thread formats and writes what has gathered there
// at most kBatchInterval later, in one write(2) call, so the thread that logs
// pays for a copy of the record's texts and not for its formatting.
// WriteThrough() first writes every record queued before it and then its own
// formatted line, in the same call, before it returns: records leave in the
// order of the calls that handed them over, and a line written through has
// reached the descriptor when the call returns.
//
// Nothing is dropped and memory stays bounded: when the buffer holds
// kCapacity bytes while the batch before it is still being written (the
// descriptor's reader has stopped reading), Queue() waits for room, so the
// callers slow down to the reader's pace. The writer holds at most two
// batches of kCapacity, and the text of one formatted; a single record
// larger than that waits for an empty buffer and goes alone.
//
// Until PrepareForExit(): from then on, a process that is stopping must not
// hang on a reader that may never read again, so no call waits for the
// reader beyond the grace it gives. After that, a record that would have to
// wait is dropped instead: one that Queue() finds no room for, and the
// records of a batch the descriptor does not take. Every dropped record is
// counted (dropped_records()); a record cut off in the middle counts as
// dropped. While the reader keeps up, nothing changes.
//
// Flush() writes everything queued. FlushAfterFatalSignal() does the same
// from a signal handler, waiting a bounded time for the locks, formatting
// into a buffer reserved beforehand and freeing nothing. Stop() flushes and
// makes every later Queue() write through: at exit, and in the child of a
// fork, which has no writer thread.
//
// Thread safety: every member may be called from any thread at once, except
// set_format() and the fork handlers (see there). Lock order: write_mutex_,
// then mutex_.
#ifndef QUARVEL_LOG_BACKGROUND_WRITER_H_
#define QUARVEL_LOG_BACKGROUND_WRITER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "fd_writer.h"
#include "record_format.h"

namespace quarvel::log_internal {

class BackgroundWriter {
 public:
  static constexpr size_t kCapacity = 256 * 1024;
  static constexpr std::chrono::milliseconds kBatchInterval{5};

  // Does not own `fd`. The writer thread starts with the first Queue().
  explicit BackgroundWriter(int fd);

  BackgroundWriter(const BackgroundWriter&) = delete;
  BackgroundWriter& operator=(const BackgroundWriter&) = delete;

  // The layout queued records are formatted in. Set before the first
  // Queue(), while no other thread uses the writer.
  void set_format(LogFormat format) { format_ = format; }

  // The record's file and function must be static text; its submodule and
  // message are copied.
  void Queue(const Record& record);
  void WriteThrough(std::string_view line);
  void Flush() { WriteThrough({}); }
  // Async-signal-safe as far as the locks go: it only tries them, for up to
  // about 200 ms, and gives up if the thread it interrupted holds them. A
  // record that could not be formatted in the reserved buffer loses the end
  // of its message (beyond about kCapacity / 6 bytes).
  void FlushAfterFatalSignal();
  void Stop();
  // Starts the bounded waits described above, `grace` from now; later calls
  // change nothing. Any thread.
  void PrepareForExit(std::chrono::milliseconds grace);
  // Writes `line` like WriteThrough(), but waits up to `patience` for a
  // reader that lags, whatever PrepareForExit() set: for the last record of
  // a process, which reports what was dropped.
  void WriteLast(std::string_view line, std::chrono::milliseconds patience);
  // Records dropped since PrepareForExit().
  unsigned long long dropped_records() const {
    return dropped_records_.load(std::memory_order_relaxed);
  }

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
  // Formats and writes everything queued, then `own` if given, then `line`.
  // Requires write_mutex_ and not mutex_.
  void DrainAndWrite(const Record* own, std::string_view line);
  // Writes `size` bytes of formatted records, counting those the descriptor
  // did not take as dropped.
  void WriteRecords(const char* data, size_t size);

  const int fd_;
  LogFormat format_ = LogFormat::kText;
  // kWaitForever until PrepareForExit() sets it.
  GiveUpTime give_up_at_{kWaitForever};
  std::atomic<unsigned long long> dropped_records_{0};

  // Held by whoever writes to fd_, so that a batch in flight is done before
  // the next one starts.
  std::mutex write_mutex_;
  // Guarded by write_mutex_: the batch being written, as queued and as the
  // text it makes.
  std::string writing_records_;
  std::string writing_;
  // Guarded by write_mutex_ as well; reserved at construction, so that the
  // fatal-signal flush formats without allocating.
  std::string signal_line_;

  std::mutex mutex_;
  std::condition_variable work_;  // the writer waits for records
  std::condition_variable room_;  // Queue() waits for room in pending_
  // Guarded by mutex_.
  std::string pending_;  // queued records, oldest first (see PackRecord)
  // How much of pending_ the fatal-signal flush has written already: left
  // in place, since that flush must not free or move memory.
  size_t written_at_signal_ = 0;
  bool background_ = true;  // false once stopped: write through
  bool writer_started_ = false;
  bool writer_idle_ = false;  // the writer waits with nothing queued
};

}  // namespace quarvel::log_internal

#endif  // QUARVEL_LOG_BACKGROUND_WRITER_H_
