// LogWriter: turns a statement's stream into one record for the backend:
// queued unformatted at info level, formatted and written at once above it.
#include <chrono>
#include <sstream>
#include <string>
#include <string_view>

#include "log_backend.h"
#include "qv_log.h"
#include "record_format.h"

namespace quarvel {

// Set by the embedding program before other threads log; read by every
// statement without a lock.
std::function<void(ExceptionType, const std::string&)>
    LogWriter::exception_handler_;
std::function<void(std::ostringstream&)> LogWriter::trace_provider_;

namespace {

using log_internal::LogBackend;
using log_internal::Record;
using log_internal::WithoutTrailingLineBreaks;

// Submodules the framework names; any other appears as its number, written
// into `number`.
std::string_view SubmoduleName(int submodule, std::string* number) {
  switch (submodule) {
    case kSubmoduleServing:
      return "serving";
    case kSubmoduleInference:
      return "inference";
    default:
      *number = std::to_string(submodule);
      return *number;
  }
}

// The text written into `buffer` so far, read where the buffer holds it
// rather than copied out by str(). The put area's pointers are protected
// members of std::streambuf; a pointer to such a member, formed through a
// class derived from it, may be applied to any stream buffer. The view is
// valid until the buffer is next written to or destroyed.
class StreamText : private std::streambuf {
 public:
  static std::string_view Of(const std::streambuf& buffer) {
    using Pointer = char* (std::streambuf::*)() const;
    static constexpr Pointer kBegin = &StreamText::pbase;
    static constexpr Pointer kPut = &StreamText::pptr;
    static constexpr Pointer kGetEnd = &StreamText::egptr;
    const char* begin = (buffer.*kBegin)();
    const char* put = (buffer.*kPut)();
    if (begin == nullptr || put == nullptr) return {};
    // Where str() ends: the put position, or the end of the get area if
    // that lies beyond it.
    const char* get_end = (buffer.*kGetEnd)();
    const char* end = get_end != nullptr && get_end > put ? get_end : put;
    return std::string_view(begin, static_cast<size_t>(end - begin));
  }
};

// Appends " | trace: " and what the trace provider writes to `text`. A
// provider that throws costs the trace, never the record.
void AppendTrace(std::string* text) {
  std::ostringstream trace;
  try {
    LogWriter::trace_provider_(trace);
  } catch (...) {
    return;
  }
  const std::string trace_text = trace.str();
  text->append(" | trace: ").append(WithoutTrailingLineBreaks(trace_text));
}

// The buffers a thread formats its warning and error records in. They keep
// their room from record to record, so a thread allocates only while its
// records grow.
struct RecordBuffers {
  std::string text;  // the statement's text and a trace, for errors only
  std::string line;  // the formatted record
  std::string submodule_number;
  bool in_use = false;  // a statement logged from inside a hook
};

// Queues an info record; the backend copies its texts, so the submodule's
// number may be written into a buffer of the thread's that the next record
// reuses.
void QueueInfo(int submodule, Record record) {
  thread_local std::string submodule_number;
  record.submodule = SubmoduleName(submodule, &submodule_number);
  LogBackend::Instance().Queue(record);
}

// Formats a warning or error record on the calling thread and writes it
// before returning.
void WriteNow(int submodule, Record record) {
  thread_local RecordBuffers thread_buffers;
  RecordBuffers nested_buffers;
  RecordBuffers& buffers =
      thread_buffers.in_use ? nested_buffers : thread_buffers;
  buffers.in_use = true;
  struct Release {
    RecordBuffers& buffers;
    ~Release() { buffers.in_use = false; }
  } release{buffers};

  record.submodule = SubmoduleName(submodule, &buffers.submodule_number);
  if (record.level >= kLogLevelError && LogWriter::trace_provider_) {
    buffers.text.assign(record.message);
    AppendTrace(&buffers.text);
    record.message = buffers.text;
  }
  LogBackend& backend = LogBackend::Instance();
  buffers.line.clear();
  log_internal::AppendRecord(backend.format(), record, &buffers.line);
  backend.WriteThrough(buffers.line);
}

}  // namespace

void LogWriter::operator<(const LogStream& stream) const {
  // The statement that logs must carry on whatever happens here: a record
  // that cannot be built or written is dropped, and a hook that throws is
  // stopped at this frame.
  try {
    const std::string_view text =
        WithoutTrailingLineBreaks(StreamText::Of(*stream.stream_->rdbuf()));
    LogBackend& backend = LogBackend::Instance();
    const Record record{
        std::chrono::system_clock::now(),
        level_,
        backend.pid(),
        LogBackend::ThreadId(),
        location_.file != nullptr ? location_.file : "?",
        location_.line,
        location_.function != nullptr ? location_.function : "?",
        {},  // each path names the submodule
        text};
    if (level_ < kLogLevelWarning) {
      QueueInfo(submodule_, record);
    } else {
      WriteNow(submodule_, record);
    }
    if (exception_type_ != kExceptionNone && exception_handler_) {
      exception_handler_(exception_type_, std::string(text));
    }
  } catch (...) {
  }
}

void LogWriter::Flush() {
  try {
    LogBackend::Instance().Flush();
  } catch (...) {
  }
}

void LogWriter::PrepareForExit(std::chrono::milliseconds grace) {
  LogBackend::Instance().PrepareForExit(grace);
}

}  // namespace quarvel
