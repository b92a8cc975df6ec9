#include "record_format.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace quarvel::log_internal {
namespace {

// The most characters WriteNumber writes: a sign and 19 digits.
constexpr size_t kMaxNumberLength = 20;

// Writes `value` in decimal at `out` and gives the end.
char* WriteNumber(long long value, char* out) {
  return std::to_chars(out, out + kMaxNumberLength, value).ptr;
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

// "<pid> <tid>" as a thread last wrote it: the two change only with the
// thread, or in a forked child, so a thread formats them once.
struct IdsText {
  long long pid = -1;
  long long tid = -1;
  size_t size = 0;
  char text[2 * kMaxNumberLength + 1];
};

// Writes "<pid> <tid>" at `out` and gives the end.
char* WriteIds(long long pid, long long tid, char* out) {
  thread_local IdsText cached;
  if (cached.pid != pid || cached.tid != tid || cached.size == 0) {
    char* end = WriteNumber(pid, cached.text);
    *end++ = ' ';
    end = WriteNumber(tid, end);
    cached.pid = pid;
    cached.tid = tid;
    cached.size = static_cast<size_t>(end - cached.text);
  }
  return std::copy(cached.text, cached.text + cached.size, out);
}

// "YYYY-MM-DDTHH:MM:SS" of the second a thread last formatted, so that the
// calendar is worked out once per second and thread rather than once per
// record.
struct CalendarSecond {
  std::time_t second = -1;
  char text[19];
};

// The proleptic Gregorian date of `days` after 1970-01-01, by arithmetic
// alone: gmtime_r takes the C library's time zone lock, which a record
// formatted from a signal handler must not wait for.
struct CivilDate {
  long long year;
  int month;  // 1-12
  int day;    // 1-31
};
CivilDate CivilFromDays(long long days) {
  // Counted in 400-year eras from 0000-03-01, so that the leap day falls at
  // the end of each year.
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long day_of_era = days - era * 146097;
  const long long year_of_era = (day_of_era - day_of_era / 1460 +
                                 day_of_era / 36524 - day_of_era / 146096) /
                                365;
  const long long day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const long long month_index = (5 * day_of_year + 2) / 153;  // March is 0
  const int day =
      static_cast<int>(day_of_year - (153 * month_index + 2) / 5 + 1);
  const int month =
      static_cast<int>(month_index < 10 ? month_index + 3 : month_index - 9);
  return {year_of_era + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

// The length of a timestamp: 2026-12-20T02:03:04.567Z.
constexpr size_t kTimestampLength = 24;

// Writes the ISO 8601 time in UTC with milliseconds at `out` and gives the
// end.
char* WriteTimestamp(std::chrono::system_clock::time_point time, char* out) {
  const auto since_epoch = time.time_since_epoch();
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(
      since_epoch - seconds);
  thread_local CalendarSecond cached;
  if (cached.second != seconds.count()) {
    const std::time_t whole_seconds = seconds.count();
    constexpr long long kSecondsPerDay = 86400;
    const long long days =
        (whole_seconds >= 0 ? whole_seconds
                            : whole_seconds - (kSecondsPerDay - 1)) /
        kSecondsPerDay;
    const int second_of_day =
        static_cast<int>(whole_seconds - days * kSecondsPerDay);
    const CivilDate date = CivilFromDays(days);
    // The clock's nanoseconds span the years 1677-2262: four digits.
    char* calendar = WritePadded(static_cast<int>(date.year), 4, cached.text);
    *calendar++ = '-';
    calendar = WritePadded(date.month, 2, calendar);
    *calendar++ = '-';
    calendar = WritePadded(date.day, 2, calendar);
    *calendar++ = 'T';
    calendar = WritePadded(second_of_day / 3600, 2, calendar);
    *calendar++ = ':';
    calendar = WritePadded(second_of_day / 60 % 60, 2, calendar);
    *calendar++ = ':';
    WritePadded(second_of_day % 60, 2, calendar);
    cached.second = whole_seconds;
  }
  std::memcpy(out, cached.text, sizeof cached.text);
  out += sizeof cached.text;
  *out++ = '.';
  out = WritePadded(static_cast<int>(millis.count()), 3, out);
  *out++ = 'Z';
  return out;
}

// Levels above error read as error, below warning as info.
std::string_view LevelName(int level) {
  if (level >= 3) return "ERROR";
  if (level == 2) return "WARNING";
  return "INFO";
}

// Finding the bytes that need escaping eight at a time: a record's texts
// are mostly plain ASCII, and a byte-by-byte test costs several times more
// than the rest of the formatting.
constexpr uint64_t kEveryByte = 0x0101010101010101;
constexpr uint64_t kEveryHighBit = 0x8080808080808080;

// Nonzero when some byte of `word` is below `limit` (at most 0x80). Exact
// about whether there is one, not about which.
constexpr uint64_t HasByteBelow(uint64_t word, uint8_t limit) {
  return (word - kEveryByte * limit) & ~word & kEveryHighBit;
}

constexpr uint64_t HasByte(uint64_t word, uint8_t value) {
  return HasByteBelow(word ^ (kEveryByte * value), 1);
}

// The index of the first byte at or after `from` for which
// `needs_escape(byte)` holds, or text.size(). `word_may_need(word)` is
// true for every eight bytes that hold such a byte, and may be true for
// others.
template <typename WordTest, typename ByteTest>
size_t FindEscape(std::string_view text, size_t from, WordTest word_may_need,
                  ByteTest needs_escape) {
  size_t i = from;
  while (text.size() - i >= sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    if (!word_may_need(word)) {
      i += sizeof word;
      continue;
    }
    for (const size_t end = i + sizeof word; i < end; ++i) {
      if (needs_escape(static_cast<unsigned char>(text[i]))) return i;
    }
  }
  // The last few bytes: as the final eight, overlapping bytes already
  // passed, when the text is that long.
  if (i < text.size() && text.size() - from >= sizeof(uint64_t)) {
    uint64_t word;
    std::memcpy(&word, text.data() + text.size() - sizeof word, sizeof word);
    if (!word_may_need(word)) return text.size();
  }
  for (; i < text.size(); ++i) {
    if (needs_escape(static_cast<unsigned char>(text[i]))) return i;
  }
  return text.size();
}

// Text lines escape control characters other than tab, and DEL.
size_t FindTextEscape(std::string_view text, size_t from) {
  return FindEscape(
      text, from,
      [](uint64_t word) {
        return (HasByteBelow(word, 0x20) | HasByte(word, 0x7f)) != 0;
      },
      [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

// JSON strings escape control characters, quotes and backslashes; bytes
// from 0x80 are looked at as UTF-8.
size_t FindJsonEscape(std::string_view text, size_t from) {
  return FindEscape(
      text, from,
      [](uint64_t word) {
        return ((word & kEveryHighBit) | HasByteBelow(word, 0x20) |
                HasByte(word, '"') | HasByte(word, '\\')) != 0;
      },
      [](unsigned char c) {
        return c < 0x20 || c >= 0x80 || c == '"' || c == '\\';
      });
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
  for (size_t i = FindTextEscape(text, 0); i < text.size();
       i = FindTextEscape(text, run_start)) {
    const unsigned char c = text[i];
    line->append(text.data() + run_start, i - run_start);
    run_start = i + 1;
    if (c == '\n') {
      line->append("\\n");
    } else if (c == '\r') {
      line->append("\\r");
    } else {
      AppendHexByte("\\x", c, line);
    }
  }
  line->append(text.data() + run_start, text.size() - run_start);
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
  size_t i = FindJsonEscape(text, 0);
  while (i < text.size()) {
    const unsigned char c = text[i];
    if (c >= 0x80) {
      const size_t length = Utf8SequenceLength(text.substr(i));
      if (length > 0) {
        i = FindJsonEscape(text, i + length);
        continue;
      }
    }
    line->append(text.data() + run_start, i - run_start);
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
    run_start = i + 1;
    i = FindJsonEscape(text, run_start);
  }
  line->append(text.data() + run_start, text.size() - run_start);
  *line += '"';
}

// The fields that need no escaping are written into a buffer on the stack
// and appended at once: one append per run of them rather than one per
// field and separator.
void AppendText(const Record& record, std::string* line) {
  // "<time> <LEVEL> <pid> <tid> "
  char head[kTimestampLength + 9 + 2 * (kMaxNumberLength + 1)];
  char* out = WriteTimestamp(record.time, head);
  *out++ = ' ';
  const std::string_view level = LevelName(record.level);
  out = std::copy(level.begin(), level.end(), out);
  *out++ = ' ';
  out = WriteIds(record.pid, record.tid, out);
  *out++ = ' ';
  line->append(head, static_cast<size_t>(out - head));
  AppendTextEscaped(record.file, line);
  // ":<line> "
  char number[kMaxNumberLength + 2];
  out = number;
  *out++ = ':';
  out = WriteNumber(record.line, out);
  *out++ = ' ';
  line->append(number, static_cast<size_t>(out - number));
  AppendTextEscaped(record.function, line);
  line->append("] ");
  AppendTextEscaped(record.message, line);
  *line += '\n';
}

void AppendJson(const Record& record, std::string* line) {
  // {"time":"<time>","level":"<LEVEL>","pid":<pid>,"tid":<tid>,"file":
  char head[64 + kTimestampLength + 2 * kMaxNumberLength];
  char* out = head;
  const auto put = [&out](std::string_view text) {
    out = std::copy(text.begin(), text.end(), out);
  };
  put("{\"time\":\"");
  out = WriteTimestamp(record.time, out);
  put("\",\"level\":\"");
  put(LevelName(record.level));
  put("\",\"pid\":");
  out = WriteNumber(record.pid, out);
  put(",\"tid\":");
  out = WriteNumber(record.tid, out);
  put(",\"file\":");
  line->append(head, static_cast<size_t>(out - head));
  AppendJsonString(record.file, line);
  // ,"line":<line>,"function":
  out = head;
  put(",\"line\":");
  out = WriteNumber(record.line, out);
  put(",\"function\":");
  line->append(head, static_cast<size_t>(out - head));
  AppendJsonString(record.function, line);
  line->append(",\"submodule\":");
  AppendJsonString(record.submodule, line);
  line->append(",\"message\":");
  AppendJsonString(record.message, line);
  line->append("}\n");
}

// Every fixed field and separator of either layout fits in kFixedPart; an
// escaped byte becomes at most six ("\u00XX").
constexpr size_t kFixedPart = 256;
constexpr size_t kMaxEscapedByte = 6;

}  // namespace

void AppendRecord(LogFormat format, const Record& record, std::string* line) {
  if (format == LogFormat::kJson) {
    AppendJson(record, line);
  } else {
    AppendText(record, line);
  }
}

size_t MaxRecordSize(const Record& record) {
  return kFixedPart +
         kMaxEscapedByte * (record.file.size() + record.function.size() +
                            record.submodule.size() + record.message.size());
}

bool FitRecord(size_t room, Record* record) {
  const size_t size = MaxRecordSize(*record);
  if (size <= room) return true;
  const size_t rest = size - kMaxEscapedByte * record->message.size();
  if (rest > room) return false;
  record->message = record->message.substr(0, (room - rest) / kMaxEscapedByte);
  return true;
}

std::string_view WithoutTrailingLineBreaks(std::string_view text) {
  const size_t kept = text.find_last_not_of("\r\n");
  return text.substr(0, kept == std::string_view::npos ? 0 : kept + 1);
}

}  // namespace quarvel::log_internal
