// LogWriter: turns a statement's stream into one formatted record for the
// backend.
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
using log_internal::WithoutTrailingLineBreaks;

// Submodules the framework names; any other appears as its number.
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

// The buffers a thread formats its records in. They keep their room from
// record to record, so a thread allocates only while its records grow.
struct RecordBuffers {
  std::string text;  // the statement's text and a trace, for errors only
  std::string line;  // the formatted record
  std::string submodule_number;
  bool in_use = false;  // a statement logged from inside a hook
};

}  // namespace

void LogWriter::operator<(const LogStream& stream) const {
  // The statement that logs must carry on whatever happens here: a record
  // that cannot be built or written is dropped, and a hook that throws is
  // stopped at this frame.
  try {
    thread_local RecordBuffers thread_buffers;
    RecordBuffers nested_buffers;
    RecordBuffers& buffers =
        thread_buffers.in_use ? nested_buffers : thread_buffers;
    buffers.in_use = true;
    struct Release {
      RecordBuffers& buffers;
      ~Release() { buffers.in_use = false; }
    } release{buffers};

    std::string_view text =
        WithoutTrailingLineBreaks(StreamText::Of(*stream.stream_->rdbuf()));
    const size_t text_size = text.size();
    if (level_ >= kLogLevelError && trace_provider_) {
      buffers.text.assign(text);
      AppendTrace(&buffers.text);
      text = buffers.text;
    }
    LogBackend& backend = LogBackend::Instance();
    const log_internal::Record record{
        std::chrono::system_clock::now(),
        level_,
        backend.pid(),
        LogBackend::ThreadId(),
        location_.file != nullptr ? location_.file : "?",
        location_.line,
        location_.function != nullptr ? location_.function : "?",
        SubmoduleName(submodule_, &buffers.submodule_number),
        text};
    buffers.line.clear();
    log_internal::AppendRecord(backend.format(), record, &buffers.line);
    backend.Write(level_, buffers.line);
    if (exception_type_ != kExceptionNone && exception_handler_) {
      exception_handler_(exception_type_,
                         std::string(text.substr(0, text_size)));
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

}  // namespace quarvel
