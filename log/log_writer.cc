// LogWriter: turns a statement's stream into one record for the backend.
#include <spdlog/details/log_msg.h>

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

using log_internal::StripTrailingLineBreaks;

// Submodules the framework names; any other appears as its number. Short
// enough to stay within the small-string buffer.
std::string SubmoduleName(int submodule) {
  switch (submodule) {
    case kSubmoduleServing:
      return "serving";
    case kSubmoduleInference:
      return "inference";
    default:
      return std::to_string(submodule);
  }
}

// Levels above error are reported as error, below info as info.
spdlog::level::level_enum ToSpdlogLevel(int level) {
  if (level >= kLogLevelError) return spdlog::level::err;
  if (level == kLogLevelWarning) return spdlog::level::warn;
  return spdlog::level::info;
}

// `text` followed on the same line by what the trace provider writes. A
// provider that throws costs the trace, never the record.
std::string AppendTrace(const std::string& text) {
  std::ostringstream trace;
  try {
    LogWriter::trace_provider_(trace);
  } catch (...) {
    return text;
  }
  std::string trace_text = trace.str();
  StripTrailingLineBreaks(&trace_text);
  return text + " | trace: " + trace_text;
}

}  // namespace

void LogWriter::operator<(const LogStream& stream) const {
  // The statement that logs must carry on whatever happens here: a record
  // that cannot be built or written is dropped, and a hook that throws is
  // stopped at this frame.
  try {
    std::string text = stream.str();
    StripTrailingLineBreaks(&text);
    std::string traced_text;
    std::string_view record_text = text;
    if (level_ >= kLogLevelError && trace_provider_) {
      traced_text = AppendTrace(text);
      record_text = traced_text;
    }
    const std::string submodule_name = SubmoduleName(submodule_);
    const spdlog::source_loc source{
        location_.file != nullptr ? location_.file : "?", location_.line,
        location_.function != nullptr ? location_.function : "?"};
    log_internal::LogBackend::Instance().Write(spdlog::details::log_msg(
        source, submodule_name, ToSpdlogLevel(level_), record_text));
    if (exception_type_ != kExceptionNone && exception_handler_) {
      exception_handler_(exception_type_, text);
    }
  } catch (...) {
  }
}

}  // namespace quarvel
