// LogWriter: turns a statement's stream into one formatted record for the
// backend.
#include <algorithm>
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
using log_internal::StripTrailingLineBreaks;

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

// Replaces `text` with everything `stream` holds. Reading through the
// buffer, rather than str(), copies into `text`'s existing room instead of
// allocating a string per record.
void ReadAll(std::stringbuf& stream, std::string* text) {
  text->clear();
  for (;;) {
    const size_t start = text->size();
    const size_t room = std::max<size_t>(text->capacity() - start, 256);
    text->resize(start + room);
    const std::streamsize got =
        stream.sgetn(text->data() + start, static_cast<std::streamsize>(room));
    text->resize(start + static_cast<size_t>(got));
    if (static_cast<size_t>(got) < room) return;
  }
}

// Appends " | trace: " and what the trace provider writes to `text`. A
// provider that throws costs the trace, never the record.
void AppendTrace(std::string* text) {
  std::ostringstream trace;
  try {
    LogWriter::trace_provider_(trace);
  } catch (...) {
    return;
  }
  std::string trace_text = trace.str();
  StripTrailingLineBreaks(&trace_text);
  text->append(" | trace: ").append(trace_text);
}

// The buffers a thread formats its records in. They keep their room from
// record to record, so a thread allocates only while its records grow.
struct RecordBuffers {
  std::string text;  // the statement's text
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

    ReadAll(*stream.stream_->rdbuf(), &buffers.text);
    StripTrailingLineBreaks(&buffers.text);
    const size_t text_size = buffers.text.size();
    if (level_ >= kLogLevelError && trace_provider_) {
      AppendTrace(&buffers.text);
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
        buffers.text};
    buffers.line.clear();
    log_internal::AppendRecord(backend.format(), record, &buffers.line);
    backend.Write(level_, buffers.line);
    if (exception_type_ != kExceptionNone && exception_handler_) {
      exception_handler_(exception_type_, buffers.text.substr(0, text_size));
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
