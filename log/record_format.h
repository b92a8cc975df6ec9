// Layout of a record as one line of text or one JSON object.
//
// Text, for people reading the log:
//
//   <time> <LEVEL> <pid> <tid> <file>:<line> <function>] <message>
//   2026-12-20T02:03:04.567Z INFO 1234 1240 serving/core/server.cc:88 BuildAndStart] QV Serving listening on 0.0.0.0:5500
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
// Both formatters read the record's fields from spdlog's log_msg: logger_name
// carries the submodule name. They keep no state, so one instance may format
// on many threads at once.
#ifndef QUARVEL_LOG_RECORD_FORMAT_H_
#define QUARVEL_LOG_RECORD_FORMAT_H_

#include <spdlog/formatter.h>

#include <memory>
#include <string>

namespace quarvel::log_internal {

enum class LogFormat { kText, kJson };

// The formatter for `format`; each record it formats ends in '\n'.
std::unique_ptr<spdlog::formatter> MakeFormatter(LogFormat format);

// Removes every CR and LF that ends `text`: a statement's own closing line
// break must not leave an escaped "\n" at the end of its record.
void StripTrailingLineBreaks(std::string* text);

}  // namespace quarvel::log_internal

#endif  // QUARVEL_LOG_RECORD_FORMAT_H_
