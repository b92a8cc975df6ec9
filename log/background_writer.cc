#include "background_writer.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <system_error>
#include <thread>
#include <utility>

#include "fd_writer.h"

namespace quarvel::log_internal {
namespace {

// A batch this large wakes the writer before kBatchInterval is over, so that
// callers seldom meet a full buffer while the writer sleeps.
constexpr size_t kEarlyWriteSize = BackgroundWriter::kCapacity / 4;

// Tries `mutex` for about 100 ms; true once it is held.
bool TryLockBriefly(std::mutex& mutex) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (mutex.try_lock()) return true;
    const timespec pause{0, 1000000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

// Keeps the writer thread free of asynchronous signals: a handler meant for
// the process (SIGTERM, say) must run on a thread of the program, not on one
// parked in a wait inside this library.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~AllSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

void BackgroundWriter::Queue(std::string_view record) {
  std::unique_lock<std::mutex> lock(mutex_);
  while (background_ && !pending_.empty() &&
         pending_.size() + record.size() > kCapacity) {
    // The writer may be sleeping out its batch interval.
    work_.notify_one();
    room_.wait(lock);
  }
  if (!background_ || !EnsureWriterLocked()) {
    lock.unlock();
    WriteThrough(record);
    return;
  }
  pending_.append(record);
  const bool wake = writer_idle_ || pending_.size() >= kEarlyWriteSize;
  writer_idle_ = false;
  lock.unlock();
  if (wake) work_.notify_one();
}

void BackgroundWriter::WriteThrough(std::string_view record) {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  DrainAndWrite(record);
}

void BackgroundWriter::DrainAndWrite(std::string_view record) {
  bool background;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writing_.swap(pending_);
    background = background_;
  }
  // In a forked child the condition variables may still count the parent's
  // waiters, and must not be touched; nobody waits for room there anyway.
  if (background) room_.notify_all();
  writing_.append(record);
  WriteAll(fd_, writing_.data(), writing_.size());
  writing_.clear();
  // A record far larger than the buffer leaves no lasting reservation.
  if (writing_.capacity() > 2 * kCapacity) writing_.shrink_to_fit();
}

void BackgroundWriter::FlushAfterFatalSignal() {
  if (!TryLockBriefly(write_mutex_)) return;
  if (TryLockBriefly(mutex_)) {
    WriteAll(fd_, pending_.data(), pending_.size());
    pending_.clear();
    mutex_.unlock();
  }
  write_mutex_.unlock();
}

void BackgroundWriter::Stop() {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!background_) return;
    background_ = false;
  }
  // Callers waiting for room write through instead.
  room_.notify_all();
  DrainAndWrite({});
}

bool BackgroundWriter::EnsureWriterLocked() {
  if (writer_started_) return true;
  try {
    const AllSignalsBlocked blocked;
    std::thread(&BackgroundWriter::Run, this).detach();
  } catch (const std::system_error&) {
    background_ = false;
    return false;
  }
  writer_started_ = true;
  return true;
}

void BackgroundWriter::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    // Idle is set again on every wait: a caller clears it when it wakes the
    // writer, and the records it woke it for may be gone (a Flush() took
    // them) by the time the writer runs.
    while (pending_.empty()) {
      writer_idle_ = true;
      work_.wait(lock);
    }
    writer_idle_ = false;
    // Let a batch gather, so that a busy process pays one write per interval
    // and its callers pay no wake-up at all.
    work_.wait_for(lock, kBatchInterval, [this] {
      return pending_.size() >= kEarlyWriteSize || !background_;
    });
    lock.unlock();
    WriteThrough({});
    lock.lock();
  }
}

void BackgroundWriter::BeforeFork() {
  write_mutex_.lock();
  mutex_.lock();
}

void BackgroundWriter::AfterForkInParent() {
  mutex_.unlock();
  write_mutex_.unlock();
}

void BackgroundWriter::AfterForkInChild() {
  pending_.clear();
  background_ = false;
  writer_started_ = false;
  writer_idle_ = false;
  mutex_.unlock();
  write_mutex_.unlock();
}

}  // namespace quarvel::log_internal
