// Interface of the framework's logging library (libquarvel_log.so).
//
// A log statement is written as
//
//   QV_LOG(::quarvel::kSubmoduleServing, ::quarvel::kLogLevelInfo) << "text " << value;
//
// The threshold of the submodule is tested before anything else: a statement
// below the threshold builds no text and evaluates none of the streamed
// values. An emitted statement builds its text in a LogStream and hands it to
// LogWriter::operator<, which writes one record.
//
// Thread safety: statements may run on any thread at once; each record is
// written whole, never interleaved with another, and records come out in the
// order of their statements.
//
// Delivery: a warning or error record has been written when its statement
// returns. Info records may be written by the library's own thread a few
// milliseconds later; they are written at exit, when a fatal signal arrives,
// before any later warning or error record, and on LogWriter::Flush(). A
// reader of standard error that stops reading holds statements up, until
// LogWriter::PrepareForExit().
#ifndef QUARVEL_INCLUDE_QV_LOG_H_
#define QUARVEL_INCLUDE_QV_LOG_H_

#include <chrono>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

namespace quarvel {

// Severity levels, ordered: a statement at level L is emitted when its
// submodule's threshold is at most L.
enum LogLevel : int {
  kLogLevelInfo = 1,
  kLogLevelWarning = 2,
  kLogLevelError = 3,
};

// Submodule numbers index g_qv_submodule_log_levels.
enum Submodule : int {
  kSubmoduleServing = 10,
  kSubmoduleInference = 11,
  kSubmoduleCount = 32,
};

// Exception kind a statement hands to exception_handler_ after logging. The
// daemon never asks for one.
enum ExceptionType : int {
  kExceptionNone = 0,
};

// Where a statement stands in the source. Both texts are static strings; the
// file path is relative to the project root.
struct LogLocation {
  const char* file;
  int line;
  const char* function;
};

// The text of one record, built with the standard stream operators and
// default formatting. Copies share the same underlying stream.
class LogStream {
 public:
  LogStream() : stream_(std::make_shared<std::stringstream>()) {}

  template <typename T>
  LogStream& operator<<(const T& value) {
    *stream_ << value;
    return *this;
  }

  std::string str() const { return stream_->str(); }

 private:
  friend class LogWriter;  // reads the text without copying it into a string

  std::shared_ptr<std::stringstream> stream_;
};

class LogWriter {
 public:
  LogWriter(const LogLocation& location, int level, int submodule,
            ExceptionType exception_type)
      : location_(location),
        level_(level),
        submodule_(submodule),
        exception_type_(exception_type) {}

  // Emits the stream's text as one record carrying this writer's location,
  // level and submodule. Never throws.
  void operator<(const LogStream& stream) const;

  // Writes every record of every thread logged before the call, then
  // returns. Any thread; never throws.
  static void Flush();

  // The process is stopping and must not hang on a reader of standard error
  // that has stopped reading. Until now a statement waits for such a reader
  // for as long as it takes, so that nothing is lost; from `grace` after the
  // first call, a record the reader does not take at once is dropped
  // instead, and statements return without waiting. The number dropped is
  // written as a last warning at exit, if the reader takes that within
  // 100 ms. Any thread; never throws.
  static void PrepareForExit(std::chrono::milliseconds grace);

  // Process-wide hooks; both start empty and are set, if at all, before
  // other threads log. When exception_handler_ is set and a statement
  // carries an exception type other than kExceptionNone, it is called with
  // that type and the record's text after the record is written; whatever it
  // throws is stopped inside operator<. When trace_provider_ is set, records
  // at error level get the text it writes appended to the same line.
  static std::function<void(ExceptionType, const std::string&)>
      exception_handler_;
  static std::function<void(std::ostringstream&)> trace_provider_;

 private:
  LogLocation location_;
  int level_;
  int submodule_;
  ExceptionType exception_type_;
};

// Thresholds, one per submodule, owned and set by the library. They hold
// their values from the start of main (the library reads its configuration
// before main runs). Callers only read them.
extern int g_qv_submodule_log_levels[kSubmoduleCount];

}  // namespace quarvel

// QV_LOG_FILE is the source path relative to the project root; the build maps
// the source directory prefix out of __FILE__.
#ifndef QV_LOG_FILE
#define QV_LOG_FILE __FILE__
#endif

// The if/else form keeps the statement a single expression statement that is
// safe inside an unbraced if, and skips the stream operands entirely when the
// threshold suppresses it. operator<< binds tighter than operator<, so the
// whole stream is built before the writer takes it.
#define QV_LOG(submodule, level)                                          \
  if (::quarvel::g_qv_submodule_log_levels[(submodule)] > (level)) {      \
  } else                                                                  \
    ::quarvel::LogWriter(                                                 \
        ::quarvel::LogLocation{QV_LOG_FILE, __LINE__, __func__}, (level), \
        (submodule), ::quarvel::kExceptionNone) < ::quarvel::LogStream()

#endif  // QUARVEL_INCLUDE_QV_LOG_H_
