#include "record_format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace quarvel::log_internal {
namespace {

using std::chrono::milliseconds;

// 2026-12-20T02:03:04Z.
constexpr std::time_t kSampleSeconds = 1797732184;

struct SampleRecord {
  std::string file = "serving/core/server.cc";
  std::string function = "BuildAndStart";
  std::string submodule = "serving";
  int level = 1;
  milliseconds millis{567};
  std::string message = "QV Serving listening on 0.0.0.0:5500";
};

std::string Format(LogFormat format, const SampleRecord& sample) {
  const Record record{
      std::chrono::system_clock::from_time_t(kSampleSeconds) + sample.millis,
      sample.level,
      1234,
      1240,
      sample.file,
      88,
      sample.function,
      sample.submodule,
      sample.message};
  std::string line = "kept|";
  AppendRecord(format, record, &line);
  EXPECT_EQ(line.substr(0, 5), "kept|") << "appends, keeping what was there";
  return line.substr(5);
}

TEST(LogFormatTest, TextLineLayout) {
  EXPECT_EQ(Format(LogFormat::kText, {}),
            "2026-12-20T02:03:04.567Z INFO 1234 1240 serving/core/server.cc:88 "
            "BuildAndStart] QV Serving "
            "listening on 0.0.0.0:5500\n");
}

TEST(LogFormatTest, JsonLineLayout) {
  EXPECT_EQ(Format(LogFormat::kJson, {}),
            "{\"time\":\"2026-12-20T02:03:04.567Z\",\"level\":\"INFO\","
            "\"pid\":1234,\"tid\":1240,"
            "\"file\":\"serving/core/server.cc\",\"line\":88,"
            "\"function\":\"BuildAndStart\",\"submodule\":\"serving\","
            "\"message\":\"QV Serving listening on 0.0.0.0:5500\"}\n");
}

TEST(LogFormatTest, LevelNamesAndMillisecondPadding) {
  SampleRecord record;
  record.level = 2;
  record.millis = milliseconds(7);
  EXPECT_EQ(Format(LogFormat::kText, record).substr(0, 33),
            "2026-12-20T02:03:04.007Z WARNING ");
  record.level = 3;
  record.millis = milliseconds(0);
  EXPECT_EQ(Format(LogFormat::kText, record).substr(0, 31),
            "2026-12-20T02:03:04.000Z ERROR ");
  EXPECT_NE(Format(LogFormat::kJson, record).find("\"level\":\"ERROR\""),
            std::string::npos);
}

// The calendar part of the time is cached per second: records of
// consecutive seconds, and a second again after another, each read right.
TEST(LogFormatTest, TimeFollowsTheRecordAcrossSecondsAndDays) {
  const struct {
    std::time_t seconds;
    const char* expected;
  } kCases[] = {
      {kSampleSeconds, "2026-12-20T02:03:04.567Z"},
      {kSampleSeconds + 1, "2026-12-20T02:03:05.567Z"},
      {kSampleSeconds + 22 * 3600 - 1, "2026-12-21T00:03:03.567Z"},
      {kSampleSeconds, "2026-12-20T02:03:04.567Z"},
      {0, "1970-01-01T00:00:00.567Z"},
      // The calendar is worked out without the C library: leap days, the
      // centuries that are not leap years and those that are, and times
      // before 1970.
      {951782400, "2000-02-29T00:00:00.567Z"},
      {951868800, "2000-03-01T00:00:00.567Z"},
      {1709251199, "2024-02-29T23:59:59.567Z"},
      {4107542400, "2100-03-01T00:00:00.567Z"},
      {4107456000, "2100-02-28T00:00:00.567Z"},
      {-1, "1969-12-31T23:59:59.567Z"},
  };
  for (const auto& c : kCases) {
    SampleRecord record;
    std::string line;
    AppendRecord(LogFormat::kText,
                 Record{std::chrono::system_clock::from_time_t(c.seconds) +
                            record.millis,
                        1, 1, 1, "f", 1, "g", "s", "m"},
                 &line);
    EXPECT_EQ(line.substr(0, 24), c.expected);
  }
}

// The part of a text line after "<function>] ", without its line break.
std::string TextMessage(const std::string& message) {
  SampleRecord record;
  record.message = message;
  const std::string line = Format(LogFormat::kText, record);
  const size_t start = line.find("] ") + 2;
  return line.substr(start, line.size() - start - 1);
}

TEST(LogFormatTest, TextKeepsRecordOnOneLineAndControlsOutOfTerminal) {
  const struct {
    std::string message;
    std::string expected;
  } kCases[] = {
      {"first\nsecond", "first\\nsecond"},
      {"a\r\nb", "a\\r\\nb"},
      {"col\tcol", "col\tcol"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"del\x7f", "del\\x7f"},
      {"C:\\dir \"quoted\"", "C:\\dir \"quoted\""},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(TextMessage(c.message), c.expected) << c.expected;
  }
}

TEST(LogFormatTest, TextEscapesLocationToo) {
  SampleRecord record;
  record.file = "odd\nname.cc";
  record.function = "Fn\r";
  EXPECT_NE(Format(LogFormat::kText, record).find(" odd\\nname.cc:88 Fn\\r] "),
            std::string::npos);
}

// The JSON string of the message field, quotes included.
std::string JsonMessage(const std::string& message) {
  SampleRecord record;
  record.message = message;
  const std::string line = Format(LogFormat::kJson, record);
  const size_t start = line.find("\"message\":") + 10;
  return line.substr(start, line.size() - start - 2);
}

TEST(LogFormatTest, JsonEscapesAsTheGrammarRequires) {
  const struct {
    std::string message;
    std::string expected;
  } kCases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"C:\\dir", R"("C:\\dir")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"del\x7f", "\"del\x7f\""},
      {"", R"("")"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(JsonMessage(c.message), c.expected) << c.expected;
  }
}

TEST(LogFormatTest, JsonPassesWellFormedUtf8AndReplacesEveryOtherByte) {
  const struct {
    std::string message;
    std::string expected;
  } kCases[] = {
      // Two, three and four byte sequences, including the largest code point.
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf\""},
      {"\xff", R"("\ufffd")"},
      {"cut \xe2\x82", R"("cut \ufffd\ufffd")"},
      {"\xc3x", R"("\ufffdx")"},
      // Overlong forms of '/' and U+0000.
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xe0\x80\x80", R"("\ufffd\ufffd\ufffd")"},
      // A UTF-16 surrogate and a code point above U+10FFFF.
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(JsonMessage(c.message), c.expected) << c.expected;
  }
}

TEST(LogFormatTest, JsonEscapesEveryStringField) {
  SampleRecord record;
  record.file = "dir\"q\\.cc";
  record.function = "Fn\n";
  record.submodule = "sub\x01";
  const std::string line = Format(LogFormat::kJson, record);
  EXPECT_NE(line.find(R"("file":"dir\"q\\.cc")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("function":"Fn\n")"), std::string::npos) << line;
  EXPECT_NE(line.find(R"("submodule":"sub\u0001")"), std::string::npos) << line;
}

// The escaping looks at eight bytes at a time: every byte that needs it is
// found wherever it stands, whole words of plain text around it pass
// unchanged, and so does a UTF-8 sequence that straddles two words.
TEST(LogFormatTest, EscapesFoundAtEveryOffsetOfLongTexts) {
  const struct {
    std::string inserted;
    std::string text_form;
    std::string json_form;
  } kCases[] = {
      {"\n", "\\n", "\\n"},
      {"\x01", "\\x01", "\\u0001"},
      {"\x7f", "\\x7f", "\x7f"},
      {"\"", "\"", "\\\""},
      {"\\", "\\", "\\\\"},
      // A tab shares its word with a byte that must be escaped.
      {"\t\x1b", "\t\\x1b", "\\t\\u001b"},
      {"\xe2\x82\xac", "\xe2\x82\xac", "\xe2\x82\xac"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\xff", "\xff", "\\ufffd"},
  };
  for (const auto& c : kCases) {
    for (size_t offset = 0; offset <= 20; ++offset) {
      const std::string before(offset, 'a');
      const std::string after(20 - offset, 'z');
      const std::string message = before + c.inserted + after;
      EXPECT_EQ(TextMessage(message), before + c.text_form + after)
          << "offset " << offset;
      EXPECT_EQ(JsonMessage(message),
                "\"" + before + c.json_form + after + "\"")
          << "offset " << offset;
    }
  }
}

// A record formatted where nothing may allocate is first fitted to the room
// there: what AppendRecord then writes stays within MaxRecordSize, in both
// layouts and for the worst bytes to escape, and only the message is cut.
TEST(LogFormatTest, FitRecordCutsOnlyTheMessageToTheRoom) {
  const std::string worst(5000, '\x01');
  for (const LogFormat format : {LogFormat::kText, LogFormat::kJson}) {
    for (const std::string& message : {std::string("short"), worst}) {
      Record record{std::chrono::system_clock::from_time_t(kSampleSeconds),
                    3,
                    -1234567890123456789,
                    -1234567890123456789,
                    "f\x01le",
                    -2147483647,
                    "fun\x01",
                    "serving",
                    message};
      std::string line;
      AppendRecord(format, record, &line);
      EXPECT_LE(line.size(), MaxRecordSize(record));

      const size_t room = 4096;
      ASSERT_TRUE(FitRecord(room, &record));
      EXPECT_LE(MaxRecordSize(record), room);
      EXPECT_EQ(record.message,
                std::string_view(message).substr(0, record.message.size()));
      EXPECT_EQ(record.file, "f\x01le");
      if (message.size() < 100) {
        EXPECT_EQ(record.message, message);
      }
    }
  }
  Record too_long{std::chrono::system_clock::from_time_t(0),
                  1,
                  1,
                  1,
                  worst,
                  1,
                  "g",
                  "s",
                  "m"};
  EXPECT_FALSE(FitRecord(1024, &too_long));
  EXPECT_EQ(too_long.message, "m");
}

TEST(LogFormatTest, WithoutTrailingLineBreaks) {
  const struct {
    std::string text;
    std::string expected;
  } kCases[] = {
      {"Model Path Not Exist!\n", "Model Path Not Exist!"},
      {"crlf\r\n", "crlf"},
      {"several\n\n\r\n", "several"},
      {"inner\nkept\n", "inner\nkept"},
      {"\n", ""},
      {"", ""},
      {"none", "none"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(WithoutTrailingLineBreaks(c.text), c.expected);
  }
}

}  // namespace
}  // namespace quarvel::log_internal
