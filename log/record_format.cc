#include "record_format.h"

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <string_view>

namespace quarvel::log_internal {
namespace {

using spdlog::memory_buf_t;
using spdlog::details::log_msg;

void Append(std::string_view text, memory_buf_t& dest) {
  dest.append(text.data(), text.data() + text.size());
}

void AppendNumber(long long value, memory_buf_t& dest) {
  const fmt::format_int digits(value);
  dest.append(digits.data(), digits.data() + digits.size());
}

// `value` in decimal with leading zeros up to `width` digits.
void AppendPadded(int value, int width, memory_buf_t& dest) {
  const fmt::format_int digits(value);
  for (int i = static_cast<int>(digits.size()); i < width; ++i) {
    dest.push_back('0');
  }
  dest.append(digits.data(), digits.data() + digits.size());
}

// ISO 8601 in UTC with milliseconds, e.g. 2026-12-20T02:03:04.567Z.
void AppendTimestamp(spdlog::log_clock::time_point time, memory_buf_t& dest) {
  const auto since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch -
                                                            seconds);
  const std::time_t whole_seconds = seconds.count();
  std::tm utc{};
  gmtime_r(&whole_seconds, &utc);
  AppendPadded(utc.tm_year + 1900, 4, dest);
  dest.push_back('-');
  AppendPadded(utc.tm_mon + 1, 2, dest);
  dest.push_back('-');
  AppendPadded(utc.tm_mday, 2, dest);
  dest.push_back('T');
  AppendPadded(utc.tm_hour, 2, dest);
  dest.push_back(':');
  AppendPadded(utc.tm_min, 2, dest);
  dest.push_back(':');
  AppendPadded(utc.tm_sec, 2, dest);
  dest.push_back('.');
  AppendPadded(static_cast<int>(millis.count()), 3, dest);
  dest.push_back('Z');
}

// The writer maps the library's levels onto these three.
std::string_view LevelName(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::warn:
      return "WARNING";
    case spdlog::level::err:
      return "ERROR";
    default:
      return "INFO";
  }
}

void AppendTextEscaped(std::string_view text, memory_buf_t& dest) {
  size_t run_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if ((c >= 0x20 && c != 0x7f) || c == '\t') continue;
    Append(text.substr(run_start, i - run_start), dest);
    run_start = i + 1;
    if (c == '\n') {
      Append("\\n", dest);
    } else if (c == '\r') {
      Append("\\r", dest);
    } else {
      fmt::format_to(fmt::appender(dest), "\\x{:02x}", c);
    }
  }
  Append(text.substr(run_start), dest);
}

// Length of the well-formed UTF-8 sequence that starts `bytes` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 if there is
// none. `bytes` is not empty.
size_t Utf8SequenceLength(std::string_view bytes) {
  const unsigned char lead = bytes[0];
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xbf;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    if (lead == 0xe0) second_min = 0xa0;  // overlong
    if (lead == 0xed) second_max = 0x9f;  // surrogates
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    if (lead == 0xf0) second_min = 0x90;  // overlong
    if (lead == 0xf4) second_max = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  if (bytes.size() < length) return 0;
  const unsigned char second = bytes[1];
  if (second < second_min || second > second_max) return 0;
  for (size_t i = 2; i < length; ++i) {
    const unsigned char c = bytes[i];
    if (c < 0x80 || c > 0xbf) return 0;
  }
  return length;
}

void AppendJsonString(std::string_view text, memory_buf_t& dest) {
  dest.push_back('"');
  size_t run_start = 0;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = text[i];
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t length = Utf8SequenceLength(text.substr(i));
      if (length > 0) {
        i += length;
        continue;
      }
    }
    Append(text.substr(run_start, i - run_start), dest);
    switch (c) {
      case '"':
        Append("\\\"", dest);
        break;
      case '\\':
        Append("\\\\", dest);
        break;
      case '\b':
        Append("\\b", dest);
        break;
      case '\f':
        Append("\\f", dest);
        break;
      case '\n':
        Append("\\n", dest);
        break;
      case '\r':
        Append("\\r", dest);
        break;
      case '\t':
        Append("\\t", dest);
        break;
      default:
        if (c >= 0x80) {
          Append("\\ufffd", dest);
        } else {
          fmt::format_to(fmt::appender(dest), "\\u{:04x}", c);
        }
    }
    ++i;
    run_start = i;
  }
  Append(text.substr(run_start), dest);
  dest.push_back('"');
}

class TextFormatter final : public spdlog::formatter {
 public:
  void format(const log_msg& msg, memory_buf_t& dest) override {
    AppendTimestamp(msg.time, dest);
    dest.push_back(' ');
    Append(LevelName(msg.level), dest);
    dest.push_back(' ');
    AppendNumber(::getpid(), dest);
    dest.push_back(' ');
    AppendNumber(msg.thread_id, dest);
    dest.push_back(' ');
    AppendTextEscaped(msg.source.filename, dest);
    dest.push_back(':');
    AppendNumber(msg.source.line, dest);
    dest.push_back(' ');
    AppendTextEscaped(msg.source.funcname, dest);
    Append("] ", dest);
    AppendTextEscaped({msg.payload.data(), msg.payload.size()}, dest);
    dest.push_back('\n');
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<TextFormatter>();
  }
};

class JsonFormatter final : public spdlog::formatter {
 public:
  void format(const log_msg& msg, memory_buf_t& dest) override {
    Append("{\"time\":\"", dest);
    AppendTimestamp(msg.time, dest);
    Append("\",\"level\":\"", dest);
    Append(LevelName(msg.level), dest);
    Append("\",\"pid\":", dest);
    AppendNumber(::getpid(), dest);
    Append(",\"tid\":", dest);
    AppendNumber(msg.thread_id, dest);
    Append(",\"file\":", dest);
    AppendJsonString(msg.source.filename, dest);
    Append(",\"line\":", dest);
    AppendNumber(msg.source.line, dest);
    Append(",\"function\":", dest);
    AppendJsonString(msg.source.funcname, dest);
    Append(",\"submodule\":", dest);
    AppendJsonString({msg.logger_name.data(), msg.logger_name.size()}, dest);
    Append(",\"message\":", dest);
    AppendJsonString({msg.payload.data(), msg.payload.size()}, dest);
    Append("}\n", dest);
  }

  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<JsonFormatter>();
  }
};

}  // namespace

std::unique_ptr<spdlog::formatter> MakeFormatter(LogFormat format) {
  if (format == LogFormat::kJson) return std::make_unique<JsonFormatter>();
  return std::make_unique<TextFormatter>();
}

void StripTrailingLineBreaks(std::string* text) {
  const size_t kept = text->find_last_not_of("\r\n");
  text->erase(kept == std::string::npos ? 0 : kept + 1);
}

}  // namespace quarvel::log_internal
