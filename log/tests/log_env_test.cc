// QUARVEL_LOG_LEVEL and QUARVEL_LOG_FORMAT are read before main, so every
// case starts the helper as a child process with the variables set and reads
// its standard error.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <ctime>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "child_process.h"

extern char** environ;

namespace {

// An empty string is different from nullopt: it puts "NAME=" into the child's environment, while
// nullopt leaves the name out altogether.
struct Setting {
  const char* name;
  std::optional<std::string> value;  // nullopt: unset
};

struct ChildRun {
  pid_t pid = -1;
  std::vector<std::string> lines;
};

// Picks the inherited entries to leave out: every log variable, so that this process's own setup
// cannot sway a case, and whatever `settings` names. The "=" makes the whole name match, so a
// setting for TZ does not drop TZDIR. rfind from position 0 serves as a prefix test.
bool IsSetBy(const std::string& entry, const std::vector<Setting>& settings) {
  if (entry.rfind("QUARVEL_LOG_", 0) == 0) return true;
  for (const Setting& setting : settings) {
    if (entry.rfind(std::string(setting.name) + "=", 0) == 0) return true;
  }
  return false;
}

// Runs the helper with `arg` (when not empty) and the environment of this
// process, minus the log variables, with `settings` applied.
ChildRun RunHelper(const std::vector<Setting>& settings,
                   const std::string& arg = "") {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!IsSetBy(*entry, settings)) environment.emplace_back(*entry);
  }
  // The names in `settings` were filtered out above, so each value added here is not preceded by
  // an inherited one, and a nullopt setting stays unset.
  for (const Setting& setting : settings) {
    if (setting.value) {
      environment.push_back(std::string(setting.name) + "=" + *setting.value);
    }
  }
  std::vector<std::string> argv{QUARVEL_LOG_ENV_HELPER};
  if (!arg.empty()) argv.push_back(arg);
  const quarvel::log_testing::ChildResult child =
      quarvel::log_testing::RunChild(argv, environment);
  const std::string& output = child.standard_error;
  // EXPECT rather than ASSERT, because gtest's fatal assertions work only in functions returning
  // void. After a failure the run is still returned and the caller's checks go on.
  EXPECT_TRUE(WIFEXITED(child.wait_status) &&
              WEXITSTATUS(child.wait_status) == 0)
      << output;
  // Checked on the raw output, since SplitLines returns the same lines whether or not the last one
  // was terminated.
  EXPECT_TRUE(output.empty() || output.back() == '\n') << output;
  ChildRun run;
  run.pid = child.pid;
  run.lines = quarvel::log_testing::SplitLines(output);
  return run;
}

struct Record {
  std::string time;
  std::string level;
  pid_t pid = 0;
  std::string file;
  std::string function;
  std::string submodule;  // JSON only
  std::string message;    // as written: escaped
};

// The pattern must match the whole line. The thread id and line number are required but not
// captured, so group 4 is the file, 5 the function and 6 the message.
std::optional<Record> ParseText(const std::string& line) {
  static const std::regex kText(
      R"((\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z) (INFO|WARNING|ERROR) (\d+) )"
      R"(\d+ (\S+):\d+ (\S+)\] (.*))");
  std::smatch m;
  if (!std::regex_match(line, m, kText)) return std::nullopt;
  return Record{m[1], m[2], std::stoi(m[3]), m[4], m[5], "", m[6]};
}

// Keys must come in exactly this order with no blanks between them. The message group takes a
// backslash together with the character after it, so an escaped quote does not end the message;
// file, function and submodule may hold neither quotes nor backslashes. The raw strings need the
// `re` delimiter because the pattern itself contains )" sequences.
std::optional<Record> ParseJson(const std::string& line) {
  static const std::regex kJson(
      R"re(\{"time":"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)",)re"
      R"re("level":"(INFO|WARNING|ERROR)","pid":(\d+),"tid":\d+,)re"
      R"re("file":"([^"\\]*)","line":\d+,"function":"([^"\\]*)",)re"
      R"re("submodule":"([^"\\]*)","message":"((?:[^"\\]|\\.)*)"\})re");
  std::smatch m;
  if (!std::regex_match(line, m, kJson)) return std::nullopt;
  return Record{m[1], m[2], std::stoi(m[3]), m[4], m[5], m[6], m[7]};
}

// The helper's records and the library's reports about its settings.
struct Output {
  std::vector<std::string> messages;
  std::vector<std::string> reports;
};

// Sorts records by source file: those from log/log_backend.cc are reports and must be warnings,
// the rest must come from the helper. Order is kept within each list but not between the two. A
// line that does not parse fails the test and is skipped, so output in the wrong format shows up
// here.
Output Classify(const ChildRun& run, bool json) {
  Output output;
  for (const std::string& line : run.lines) {
    const std::optional<Record> record = json ? ParseJson(line)
                                              : ParseText(line);
    if (!record) {
      ADD_FAILURE() << "not a " << (json ? "JSON" : "text")
                    << " record: " << line;
      continue;
    }
    EXPECT_EQ(record->pid, run.pid) << line;
    if (record->file == "log/log_backend.cc") {
      EXPECT_EQ(record->level, "WARNING") << line;
      output.reports.push_back(record->message);
    } else {
      EXPECT_EQ(record->file, "log/tests/log_env_helper.cc") << line;
      output.messages.push_back(record->message);
    }
  }
  return output;
}

// These lists follow the order of the helper's statements, and the tests compare whole vectors, so
// a change to the helper's records or their order must be made here too.
const std::vector<std::string> kAllRecords = {
    "serving info",   "serving warning",   "serving error",
    "inference info", "inference warning", "inference error"};
const std::vector<std::string> kWarningAndUp = {
    "serving warning", "serving error", "inference warning", "inference error"};
const std::vector<std::string> kErrorOnly = {"serving error",
                                             "inference error"};

TEST(LogEnvironmentTest, LevelSetsTheThresholdOfEverySubmodule) {
  const struct {
    std::optional<std::string> value;
    const std::vector<std::string>& expected;
  } kCases[] = {
      {std::nullopt, kAllRecords}, {"", kAllRecords},
      {"info", kAllRecords},       {"INFO", kAllRecords},
      {"1", kAllRecords},          {"warning", kWarningAndUp},
      {"Warning", kWarningAndUp},  {"2", kWarningAndUp},
      {"error", kErrorOnly},       {"ERROR", kErrorOnly},
      {"3", kErrorOnly},
  };
  for (const auto& c : kCases) {
    // Keeps the unset case apart from the empty one in a failure message.
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const Output output =
        Classify(RunHelper({{"QUARVEL_LOG_LEVEL", c.value}}), false);
    EXPECT_EQ(output.messages, c.expected);
    EXPECT_TRUE(output.reports.empty());
  }
}

// Near misses must be refused whole: "2x" and " 2" are not read as 2, nor "warn" as warning.
// Comparing with a one-element vector also proves that the report appears once.
TEST(LogEnvironmentTest, BadLevelIsReportedOnceAndInfoKept) {
  for (const std::string value :
       {"verbose", "warn", "0", "4", "2x", " 2", "error\n"}) {
    SCOPED_TRACE(value);
    const Output output =
        Classify(RunHelper({{"QUARVEL_LOG_LEVEL", value}}), false);
    EXPECT_EQ(output.messages, kAllRecords);
    std::string escaped_value = value;
    // The report is itself a text record, so a line break in the value arrives as a backslash and
    // an n. Position 5 fits "error\n", the one value here that ends in a break; another such value
    // of different length would need its own position.
    if (escaped_value.back() == '\n') escaped_value.replace(5, 1, "\\n");
    EXPECT_EQ(output.reports,
              std::vector<std::string>{
                  "ignoring QUARVEL_LOG_LEVEL=\"" + escaped_value +
                  "\": accepted values are info, warning, error (any case) "
                  "or 1-3; using info"});
  }
}

TEST(LogEnvironmentTest, FormatSelectsTextOrJson) {
  const struct {
    std::optional<std::string> value;
    bool json;
  } kCases[] = {
      {std::nullopt, false}, {"", false},    {"text", false},
      {"TEXT", false},       {"json", true}, {"Json", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const Output output =
        Classify(RunHelper({{"QUARVEL_LOG_FORMAT", c.value}}), c.json);
    EXPECT_EQ(output.messages, kAllRecords);
    EXPECT_TRUE(output.reports.empty());
  }
}

// "jsonl" and "json " show that a value merely starting with an accepted name is refused.
TEST(LogEnvironmentTest, BadFormatIsReportedOnceAndTextKept) {
  for (const std::string value : {"xml", "jsonl", "json "}) {
    SCOPED_TRACE(value);
    const Output output =
        Classify(RunHelper({{"QUARVEL_LOG_FORMAT", value}}), false);
    EXPECT_EQ(output.messages, kAllRecords);
    EXPECT_EQ(output.reports,
              std::vector<std::string>{
                  "ignoring QUARVEL_LOG_FORMAT=\"" + value +
                  "\": accepted values are text, json; using text"});
  }
}

TEST(LogEnvironmentTest, BothSettingsBadAreEachReportedOnce) {
  const Output output = Classify(RunHelper({{"QUARVEL_LOG_FORMAT", "yaml"},
                                            {"QUARVEL_LOG_LEVEL", "loud"}}),
                                 false);
  EXPECT_EQ(output.messages, kAllRecords);
  // Stops the test before the indexing below if a report is absent. The format report is expected
  // ahead of the level report.
  ASSERT_EQ(output.reports.size(), 2u);
  EXPECT_NE(output.reports[0].find("QUARVEL_LOG_FORMAT=\"yaml\""),
            std::string::npos);
  EXPECT_NE(output.reports[1].find("QUARVEL_LOG_LEVEL=\"loud\""),
            std::string::npos);
}

TEST(LogEnvironmentTest, JsonRecordsAndReportsAreEscapedObjects) {
  const ChildRun tricky = RunHelper({{"QUARVEL_LOG_FORMAT", "json"}}, "tricky");
  ASSERT_EQ(tricky.lines.size(), 1u);
  const std::optional<Record> record = ParseJson(tricky.lines[0]);
  ASSERT_TRUE(record) << tricky.lines[0];
  EXPECT_EQ(record->level, "ERROR");
  EXPECT_EQ(record->function, "main");
  EXPECT_EQ(record->submodule, "serving");
  // The middle piece is an ordinary literal so that its escapes become real bytes; the raw pieces
  // around it keep their backslashes as text.
  EXPECT_EQ(record->message,
            R"(tricky \"quoted\" C:\\dir\u0001 caf)"
            "\xc3\xa9"
            R"( \ufffd\nend)");

  // The value brings its own quotes and the report adds a pair around it, so two escaped quotes
  // stand on either side of x.
  const Output output = Classify(RunHelper({{"QUARVEL_LOG_FORMAT", "json"},
                                            {"QUARVEL_LOG_LEVEL", "\"x\""}}),
                                 true);
  EXPECT_EQ(output.messages, kAllRecords);
  EXPECT_EQ(output.reports,
            std::vector<std::string>{
                R"(ignoring QUARVEL_LOG_LEVEL=\"\"x\"\": accepted values are )"
                R"(info, warning, error (any case) or 1-3; using info)"});
}

// Records carry UTC, whatever time zone the process runs in.
TEST(LogEnvironmentTest, TimeIsUtcInAnyTimeZone) {
  const std::time_t before = std::time(nullptr);
  // In POSIX notation XST-9 is nine hours ahead of UTC, so a local time stamp would be 32400
  // seconds off, far outside the one-second margin below.
  const ChildRun run = RunHelper({{"TZ", "XST-9"}}, "tricky");
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(run.lines.size(), 1u);
  const std::optional<Record> record = ParseText(run.lines[0]);
  ASSERT_TRUE(record) << run.lines[0];
  std::tm utc{};
  // Parsing stops before the milliseconds and the Z; a non-null result means that everything up to
  // the seconds matched.
  ASSERT_NE(strptime(record->time.c_str(), "%Y-%m-%dT%H:%M:%S", &utc), nullptr);
  // timegm reads the fields as UTC, where mktime would apply this process's own time zone.
  const std::time_t logged = timegm(&utc);
  EXPECT_GE(logged, before - 1);
  EXPECT_LE(logged, after + 1);
}

}  // namespace
