#include "background_writer.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace quarvel::log_internal {
namespace {

// A batch this large wakes the writer before kBatchInterval is over, so that
// callers seldom meet a full buffer while the writer sleeps.
constexpr size_t kEarlyWriteSize = BackgroundWriter::kCapacity / 4;

// How a queued record lies in the buffer: this header, then the bytes of its
// submodule and of its message. Its file and function are static text and
// stay where they are.
struct PackedHeader {
  std::chrono::system_clock::time_point time;
  long long pid;
  long long tid;
  const char* file;
  size_t file_size;
  const char* function;
  size_t function_size;
  size_t submodule_size;
  size_t message_size;
  int level;
  int line;
};
static_assert(std::is_trivially_copyable_v<PackedHeader>);

size_t PackedSize(const Record& record) {
  return sizeof(PackedHeader) + record.submodule.size() + record.message.size();
}

void PackRecord(const Record& record, std::string* buffer) {
  const PackedHeader header{record.time,
                            record.pid,
                            record.tid,
                            record.file.data(),
                            record.file.size(),
                            record.function.data(),
                            record.function.size(),
                            record.submodule.size(),
                            record.message.size(),
                            record.level,
                            record.line};
  buffer->append(reinterpret_cast<const char*>(&header), sizeof header);
  buffer->append(record.submodule);
  buffer->append(record.message);
}

// The record packed at `*offset` of `buffer`, whose views point into
// `buffer`; moves `*offset` past it.
Record UnpackRecord(std::string_view buffer, size_t* offset) {
  PackedHeader header;
  std::memcpy(&header, buffer.data() + *offset, sizeof header);
  *offset += sizeof header;
  const std::string_view submodule =
      buffer.substr(*offset, header.submodule_size);
  *offset += header.submodule_size;
  const std::string_view message = buffer.substr(*offset, header.message_size);
  *offset += header.message_size;
  return Record{header.time,
                header.level,
                header.pid,
                header.tid,
                std::string_view(header.file, header.file_size),
                header.line,
                std::string_view(header.function, header.function_size),
                submodule,
                message};
}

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

BackgroundWriter::BackgroundWriter(int fd) : fd_(fd) {
  signal_line_.reserve(kCapacity);
}

void BackgroundWriter::Queue(const Record& record) {
  const size_t size = PackedSize(record);
  std::unique_lock<std::mutex> lock(mutex_);
  while (background_ && !pending_.empty() &&
         pending_.size() + size > kCapacity) {
    const long long give_up_at = give_up_at_.load(std::memory_order_relaxed);
    const long long left = give_up_at - SteadyNowNanoseconds();
    if (give_up_at != kWaitForever && left <= 0) {
      dropped_records_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    // The writer may be sleeping out its batch interval.
    work_.notify_one();
    if (give_up_at == kWaitForever) {
      room_.wait(lock);
    } else {
      room_.wait_for(lock, std::chrono::nanoseconds(left));
    }
  }
  if (!background_ || !EnsureWriterLocked()) {
    lock.unlock();
    std::lock_guard<std::mutex> write_lock(write_mutex_);
    DrainAndWrite(&record, {});
    return;
  }
  PackRecord(record, &pending_);
  const bool wake = writer_idle_ || pending_.size() >= kEarlyWriteSize;
  writer_idle_ = false;
  lock.unlock();
  if (wake) work_.notify_one();
}

void BackgroundWriter::WriteThrough(std::string_view line) {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  DrainAndWrite(nullptr, line);
}

void BackgroundWriter::DrainAndWrite(const Record* own, std::string_view line) {
  bool background;
  size_t offset = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    writing_records_.swap(pending_);
    offset = written_at_signal_;
    written_at_signal_ = 0;
    background = background_;
  }
  // In a forked child the condition variables may still count the parent's
  // waiters, and must not be touched; nobody waits for room there anyway.
  if (background) room_.notify_all();
  while (offset < writing_records_.size()) {
    AppendRecord(format_, UnpackRecord(writing_records_, &offset), &writing_);
  }
  if (own != nullptr) AppendRecord(format_, *own, &writing_);
  writing_.append(line);
  WriteRecords(writing_.data(), writing_.size());
  writing_.clear();
  writing_records_.clear();
  // A record far larger than the buffer leaves no lasting reservation.
  if (writing_.capacity() > 2 * kCapacity) writing_.shrink_to_fit();
  if (writing_records_.capacity() > 2 * kCapacity) {
    writing_records_.shrink_to_fit();
  }
}

void BackgroundWriter::WriteRecords(const char* data, size_t size) {
  const size_t written = WriteAll(fd_, data, size, give_up_at_);
  if (written == size) return;
  // Every record ends its line, so the line ends left unwritten count the
  // records lost, the one cut off included.
  dropped_records_.fetch_add(static_cast<unsigned long long>(
                                 std::count(data + written, data + size, '\n')),
                             std::memory_order_relaxed);
}

void BackgroundWriter::WriteLast(std::string_view line,
                                 std::chrono::milliseconds patience) {
  std::lock_guard<std::mutex> write_lock(write_mutex_);
  DrainAndWrite(nullptr, {});
  const GiveUpTime give_up_at{
      SteadyNowNanoseconds() +
      std::chrono::duration_cast<std::chrono::nanoseconds>(patience).count()};
  WriteAll(fd_, line.data(), line.size(), give_up_at);
}

void BackgroundWriter::PrepareForExit(std::chrono::milliseconds grace) {
  long long unset = kWaitForever;
  give_up_at_.compare_exchange_strong(
      unset,
      SteadyNowNanoseconds() +
          std::chrono::duration_cast<std::chrono::nanoseconds>(grace).count(),
      std::memory_order_relaxed);
  bool background;
  {
    // Taken so that a caller between its test of the give-up time and its
    // wait cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(mutex_);
    background = background_;
  }
  // Nobody waits for room once stopped, nor in a forked child (see
  // DrainAndWrite).
  if (background) room_.notify_all();
}

void BackgroundWriter::FlushAfterFatalSignal() {
  if (!TryLockBriefly(write_mutex_)) return;
  if (TryLockBriefly(mutex_)) {
    // Formatted into the reserved buffer, written each time the next record
    // might not fit: nothing here allocates or frees, since the signal may
    // have interrupted malloc.
    const size_t room = signal_line_.capacity();
    signal_line_.clear();
    for (size_t offset = written_at_signal_; offset < pending_.size();) {
      Record record = UnpackRecord(pending_, &offset);
      if (!FitRecord(room, &record)) continue;
      if (signal_line_.size() + MaxRecordSize(record) > room) {
        WriteRecords(signal_line_.data(), signal_line_.size());
        signal_line_.clear();
      }
      AppendRecord(format_, record, &signal_line_);
    }
    WriteRecords(signal_line_.data(), signal_line_.size());
    signal_line_.clear();
    written_at_signal_ = pending_.size();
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
  DrainAndWrite(nullptr, {});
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
    while (pending_.size() == written_at_signal_) {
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
  written_at_signal_ = 0;
  background_ = false;
  writer_started_ = false;
  writer_idle_ = false;
  mutex_.unlock();
  write_mutex_.unlock();
}

}  // namespace quarvel::log_internal
