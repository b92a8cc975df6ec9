// Layout of a record as one line of text or one JSON object.
//
// Text, for people reading the log:
//
//   <time> <LEVEL> <pid> <tid> <file>:<line> <function>] <message>
//   2026-12-20T02:03:04.567Z INFO 1234 1240 serving/core/server.cc:88
//   BuildAndStart] QV Serving listening on 0.0.0.0:5500
//
// The time is UTC with milliseconds; LEVEL is INFO, WARNING or ERROR. Line
// breaks and other control characters (tab excepted) in the message, file
// and function are written as \n, \r and \xHH, so that a record is always
// exactly one line and cannot drive a terminal.
//
// JSON, for machines, one object per line with the same content and the
// submodule:
//
//   {"time":"2026-12-20T02:03:04.567Z","level":"INFO","pid":1234,"tid":1240,
//    "file":"serving/core/server.cc","line":88,"function":"BuildAndStart",
//    "submodule":"serving","message":"QV Serving listening on 0.0.0.0:5500"}
//
// Strings are escaped as JSON requires (control characters as \uXXXX);
// well-formed UTF-8 passes through unchanged and every byte that does not
// start a well-formed sequence becomes U+FFFD, so each line is valid JSON.
//
// Formatting appends to the caller's string and allocates nothing once that
// string has room for the line; it keeps no state beyond a per-thread cache
// of the current second's calendar time, so any thread may format at once.
// It takes no lock either, so a signal handler may format into a string
// that already has room (see MaxRecordSize).
#ifndef QUARVEL_LOG_RECORD_FORMAT_H_
#define QUARVEL_LOG_RECORD_FORMAT_H_

#include <chrono>
#include <string>
#include <string_view>

namespace quarvel::log_internal {

enum class LogFormat { kText, kJson };

// Everything a record line holds. The views are borrowed for the call that
// formats it.
struct Record {
  std::chrono::system_clock::time_point time;
  int level;  // kLogLevelInfo, kLogLevelWarning or kLogLevelError
  long long pid;
  long long tid;
  std::string_view file;
  int line;
  std::string_view function;
  std::string_view submodule;
  std::string_view message;
};

// Appends `record` in `format`, ending in '\n', to `line`.
void AppendRecord(LogFormat format, const Record& record, std::string* line);

// An upper bound of what AppendRecord appends for `record` in either format.
size_t MaxRecordSize(const Record& record);
// Cuts `record`'s message as far as needed for MaxRecordSize to be at most
// `room`; false, with the record unchanged, if even no message is too long.
bool FitRecord(size_t room, Record* record);

// `text` without the CRs and LFs that end it: a statement's own closing line
// break must not leave an escaped "\n" at the end of its record.
std::string_view WithoutTrailingLineBreaks(std::string_view text);

}  // namespace quarvel::log_internal

#endif  // QUARVEL_LOG_RECORD_FORMAT_H_
