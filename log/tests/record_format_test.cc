#include "record_format.h"

#include <gtest/gtest.h>
#include <spdlog/details/log_msg.h>
#include <unistd.h>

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
  spdlog::level::level_enum level = spdlog::level::info;
  milliseconds millis{567};
  std::string message = "QV Serving listening on 0.0.0.0:5500";
};

std::string Format(LogFormat format, const SampleRecord& record) {
  spdlog::details::log_msg msg(
      std::chrono::system_clock::from_time_t(kSampleSeconds) + record.millis,
      spdlog::source_loc{record.file.c_str(), 88, record.function.c_str()},
      record.submodule, record.level, record.message);
  msg.thread_id = 1240;
  spdlog::memory_buf_t out;
  MakeFormatter(format)->format(msg, out);
  return fmt::to_string(out);
}

std::string Pid() { return std::to_string(::getpid()); }

TEST(LogFormatTest, TextLineLayout) {
  EXPECT_EQ(Format(LogFormat::kText, {}),
            "2026-12-20T02:03:04.567Z INFO " + Pid() +
                " 1240 serving/core/server.cc:88 BuildAndStart] QV Serving "
                "listening on 0.0.0.0:5500\n");
}

TEST(LogFormatTest, JsonLineLayout) {
  EXPECT_EQ(Format(LogFormat::kJson, {}),
            "{\"time\":\"2026-12-20T02:03:04.567Z\",\"level\":\"INFO\","
            "\"pid\":" + Pid() + ",\"tid\":1240,"
            "\"file\":\"serving/core/server.cc\",\"line\":88,"
            "\"function\":\"BuildAndStart\",\"submodule\":\"serving\","
            "\"message\":\"QV Serving listening on 0.0.0.0:5500\"}\n");
}

TEST(LogFormatTest, LevelNamesAndMillisecondPadding) {
  SampleRecord record;
  record.level = spdlog::level::warn;
  record.millis = milliseconds(7);
  EXPECT_EQ(Format(LogFormat::kText, record).substr(0, 33),
            "2026-12-20T02:03:04.007Z WARNING ");
  record.level = spdlog::level::err;
  record.millis = milliseconds(0);
  EXPECT_EQ(Format(LogFormat::kText, record).substr(0, 31),
            "2026-12-20T02:03:04.000Z ERROR ");
  EXPECT_NE(Format(LogFormat::kJson, record).find("\"level\":\"ERROR\""),
            std::string::npos);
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
  EXPECT_NE(Format(LogFormat::kText, record)
                .find(" odd\\nname.cc:88 Fn\\r] "),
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
  EXPECT_NE(line.find(R"("submodule":"sub\u0001")"), std::string::npos)
      << line;
}

TEST(LogFormatTest, StripTrailingLineBreaks) {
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
    std::string text = c.text;
    StripTrailingLineBreaks(&text);
    EXPECT_EQ(text, c.expected);
  }
}

}  // namespace
}  // namespace quarvel::log_internal
