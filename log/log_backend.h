// The process-wide destination of records, configured from the environment.
//
// QUARVEL_LOG_LEVEL sets the threshold of every submodule: info, warning or
// error (any case) or 1 to 3; info when unset or empty. QUARVEL_LOG_FORMAT
// picks the layout: text or json (any case); text when unset or empty. A
// value outside these is reported once, as a warning record on standard
// error, and the default is kept.
//
// Records go to standard error. Info records are queued and formatted and
// written by a background thread (see BackgroundWriter): the thread that logs
// pays no system call and does not format. Warnings and errors are written
// before the statement returns, after every record queued before them. A
// reader that stops reading holds every statement up, until PrepareForExit().
// Queued records are written at exit, when one of the fatal signals arrives
// (see FlushOnFatalSignals), and on Flush(); a process that ends by SIGKILL or
// _exit loses what was logged in its last few milliseconds. In the child of a
// fork every record is written before its statement returns.
//
// The backend is created on first use, and the library uses it once while it
// loads, so the configuration is in place before main runs whatever order
// the shared libraries' initialisers run in. It is never destroyed, so that
// statements in other objects' destructors at exit still have somewhere to
// write.
#ifndef QUARVEL_LOG_LOG_BACKEND_H_
#define QUARVEL_LOG_LOG_BACKEND_H_

#include <atomic>
#include <chrono>
#include <string>
#include <string_view>

#include "background_writer.h"
#include "record_format.h"

namespace quarvel::log_internal {

class LogBackend {
 public:
  static LogBackend& Instance();

  LogBackend(const LogBackend&) = delete;
  LogBackend& operator=(const LogBackend&) = delete;

  // Constant after construction.
  LogFormat format() const { return format_; }

  // The process id, read once per process (and again in a fork's child).
  long long pid() const { return pid_.load(std::memory_order_relaxed); }
  // The calling thread's id, read once per thread.
  static long long ThreadId();

  // Hands an info record on to standard error, to be formatted and written
  // by the background writer. Its file and function must be static text.
  // Any thread.
  void Queue(const Record& record) { writer_.Queue(record); }
  // Writes `line`, one formatted warning or error record, after every record
  // queued before it, and returns once it is written. Any thread.
  void WriteThrough(std::string_view line) { writer_.WriteThrough(line); }
  // Writes every record handed on so far. Any thread.
  void Flush() { writer_.Flush(); }
  // The process is stopping: from `grace` on, records that standard error's
  // reader does not take are dropped, not waited for; how many is reported
  // in a last warning at exit, if the reader takes that. Any thread.
  void PrepareForExit(std::chrono::milliseconds grace) {
    writer_.PrepareForExit(grace);
  }

 private:
  LogBackend();

  // Reports, whatever the thresholds, that the setting `name`=`value` was
  // ignored, what is accepted instead and the default kept.
  void ReportIgnoredSetting(std::string_view name, std::string_view value,
                            std::string_view accepted,
                            std::string_view kept_default);
  // `text` as a formatted warning of the library's own, from `function` at
  // `line` of this library's backend; written whatever the thresholds.
  std::string OwnWarning(std::string_view text, int line,
                         const char* function) const;

  // Process-wide hooks: atexit, the fatal signals, pthread_atfork.
  static void StopAtExit();
  static void FlushAfterFatalSignal();
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();

  BackgroundWriter writer_;
  LogFormat format_ = LogFormat::kText;
  std::atomic<long long> pid_;
};

}  // namespace quarvel::log_internal

#endif  // QUARVEL_LOG_LOG_BACKEND_H_
