#include "record_format.h"

#include <charconv>
#include <ctime>

namespace quarvel::log_internal {
namespace {

void AppendNumber(long long value, std::string* line) {
  char digits[24];
  const auto result = std::to_chars(digits, digits + sizeof digits, value);
  line->append(digits, result.ptr);
}

// Writes `value` (0 <= value < 10^width) in decimal with leading zeros at
// `out` and gives the end.
char* WritePadded(int value, int width, char* out) {
  for (int i = width - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + width;
}

// "YYYY-MM-DDTHH:MM:SS" of the second a thread last formatted, so that
// gmtime_r (which takes the C library's time zone lock) runs once per second
// and thread rather than once per record.
struct CalendarSecond {
  std::time_t second = -1;
  char text[19];
};

// ISO 8601 in UTC with milliseconds, e.g. 2026-12-20T02:03:04.567Z.
void AppendTimestamp(std::chrono::system_clock::time_point time,
                     std::string* line) {
  const auto since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
      since_epoch - seconds);
  thread_local CalendarSecond cached;
  if (cached.second != seconds.count()) {
    const std::time_t whole_seconds = seconds.count();
    std::tm utc{};
    gmtime_r(&whole_seconds, &utc);
    char* out = WritePadded(utc.tm_year + 1900, 4, cached.text);
    *out++ = '-';
    out = WritePadded(utc.tm_mon + 1, 2, out);
    *out++ = '-';
    out = WritePadded(utc.tm_mday, 2, out);
    *out++ = 'T';
    out = WritePadded(utc.tm_hour, 2, out);
    *out++ = ':';
    out = WritePadded(utc.tm_min, 2, out);
    *out++ = ':';
    WritePadded(utc.tm_sec, 2, out);
    cached.second = whole_seconds;
  }
  char fraction[5] = {'.'};
  WritePadded(static_cast<int>(millis.count()), 3, fraction + 1);
  fraction[4] = 'Z';
  line->append(cached.text, sizeof cached.text);
  line->append(fraction, sizeof fraction);
}

// Levels above error read as error, below warning as info.
std::string_view LevelName(int level) {
  if (level >= 3) return "ERROR";
  if (level == 2) return "WARNING";
  return "INFO";
}

void AppendHexByte(std::string_view prefix, unsigned char c,
                   std::string* line) {
  static constexpr char kHex[] = "0123456789abcdef";
  line->append(prefix);
  *line += kHex[c >> 4];
  *line += kHex[c & 0xf];
}

void AppendTextEscaped(std::string_view text, std::string* line) {
  size_t run_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = text[i];
    if ((c >= 0x20 && c != 0x7f) || c == '\t') continue;
    line->append(text.substr(run_start, i - run_start));
    run_start = i + 1;
    if (c == '\n') {
      line->append("\\n");
    } else if (c == '\r') {
      line->append("\\r");
    } else {
      AppendHexByte("\\x", c, line);
    }
  }
  line->append(text.substr(run_start));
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

void AppendJsonString(std::string_view text, std::string* line) {
  *line += '"';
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
    line->append(text.substr(run_start, i - run_start));
    switch (c) {
      case '"':
        line->append("\\\"");
        break;
      case '\\':
        line->append("\\\\");
        break;
      case '\b':
        line->append("\\b");
        break;
      case '\f':
        line->append("\\f");
        break;
      case '\n':
        line->append("\\n");
        break;
      case '\r':
        line->append("\\r");
        break;
      case '\t':
        line->append("\\t");
        break;
      default:
        if (c >= 0x80) {
          line->append("\\ufffd");
        } else {
          AppendHexByte("\\u00", c, line);
        }
    }
    ++i;
    run_start = i;
  }
  line->append(text.substr(run_start));
  *line += '"';
}

void AppendText(const Record& record, std::string* line) {
  AppendTimestamp(record.time, line);
  *line += ' ';
  line->append(LevelName(record.level));
  *line += ' ';
  AppendNumber(record.pid, line);
  *line += ' ';
  AppendNumber(record.tid, line);
  *line += ' ';
  AppendTextEscaped(record.file, line);
  *line += ':';
  AppendNumber(record.line, line);
  *line += ' ';
  AppendTextEscaped(record.function, line);
  line->append("] ");
  AppendTextEscaped(record.message, line);
  *line += '\n';
}

void AppendJson(const Record& record, std::string* line) {
  line->append("{\"time\":\"");
  AppendTimestamp(record.time, line);
  line->append("\",\"level\":\"");
  line->append(LevelName(record.level));
  line->append("\",\"pid\":");
  AppendNumber(record.pid, line);
  line->append(",\"tid\":");
  AppendNumber(record.tid, line);
  line->append(",\"file\":");
  AppendJsonString(record.file, line);
  line->append(",\"line\":");
  AppendNumber(record.line, line);
  line->append(",\"function\":");
  AppendJsonString(record.function, line);
  line->append(",\"submodule\":");
  AppendJsonString(record.submodule, line);
  line->append(",\"message\":");
  AppendJsonString(record.message, line);
  line->append("}\n");
}

}  // namespace

void AppendRecord(LogFormat format, const Record& record, std::string* line) {
  if (format == LogFormat::kJson) {
    AppendJson(record, line);
  } else {
    AppendText(record, line);
  }
}

void StripTrailingLineBreaks(std::string* text) {
  const size_t kept = text->find_last_not_of("\r\n");
  text->erase(kept == std::string::npos ? 0 : kept + 1);
}

}  // namespace quarvel::log_internal
