#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qv_log.h"

namespace quarvel {
namespace {

// Sends standard error into a pipe, as a supervisor reading the daemon would,
// for as long as it lives. A reader thread drains the pipe so that writers
// never block on a full pipe.
class StderrCapture {
 public:
  StderrCapture() {
    int ends[2];
    if (pipe(ends) != 0) std::abort();
    saved_stderr_ = dup(STDERR_FILENO);
    dup2(ends[1], STDERR_FILENO);
    close(ends[1]);
    reader_ = std::thread([this, read_end = ends[0]] {
      char buffer[65536];
      ssize_t n;
      while ((n = read(read_end, buffer, sizeof buffer)) > 0) {
        output_.append(buffer, static_cast<size_t>(n));
      }
      close(read_end);
    });
  }

  ~StderrCapture() { Finish(); }

  // Restores standard error and returns what was written, split into lines;
  // the text after a last line break would be the last element.
  std::vector<std::string> Finish() {
    if (saved_stderr_ >= 0) {
      LogWriter::Flush();
      dup2(saved_stderr_, STDERR_FILENO);  // closes the pipe's last write end
      close(saved_stderr_);
      saved_stderr_ = -1;
      reader_.join();
    }
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = output_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      lines.push_back(output_.substr(start, end - start));
    }
    if (start < output_.size()) lines.push_back(output_.substr(start));
    return lines;
  }

 private:
  int saved_stderr_ = -1;
  std::thread reader_;
  std::string output_;  // written by reader_ only until it is joined
};

// The part of a text record after "<function>] ".
std::string MessageOf(const std::string& line) {
  const size_t start = line.find("] ");
  return start == std::string::npos ? "<no message in: " + line + ">"
                                    : line.substr(start + 2);
}

class LogWriterTest : public testing::Test {
 protected:
  void TearDown() override {
    g_qv_submodule_log_levels[kSubmoduleServing] = kLogLevelInfo;
    g_qv_submodule_log_levels[kSubmoduleInference] = kLogLevelInfo;
    LogWriter::exception_handler_ = nullptr;
    LogWriter::trace_provider_ = nullptr;
  }
};

TEST_F(LogWriterTest, WritesOneLineWithTimeLevelIdsLocationAndText) {
  StderrCapture capture;
  const int line = __LINE__ + 1;
  QV_LOG(kSubmoduleServing, kLogLevelInfo) << "listening on 0.0.0.0:" << 5500;
  QV_LOG(kSubmoduleServing, kLogLevelWarning) << "low on " << 1.5 << " GB";
  QV_LOG(kSubmoduleInference, kLogLevelError) << "failed";
  const std::vector<std::string> lines = capture.Finish();

  ASSERT_EQ(lines.size(), 3u);
  const std::string ids =
      std::to_string(getpid()) + " " + std::to_string(syscall(SYS_gettid));
  const std::string time = R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)";
  const std::string where = "log/tests/log_writer_test.cc:";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(time + " INFO " + ids + " " + where +
                           std::to_string(line) +
                           R"( TestBody\] listening on 0\.0\.0\.0:5500)")))
      << lines[0];
  EXPECT_TRUE(std::regex_match(
      lines[1], std::regex(time + " WARNING " + ids + " " + where +
                           std::to_string(line + 1) +
                           R"( TestBody\] low on 1\.5 GB)")))
      << lines[1];
  EXPECT_TRUE(std::regex_match(
      lines[2], std::regex(time + " ERROR " + ids + " " + where +
                           std::to_string(line + 2) + R"( TestBody\] failed)")))
      << lines[2];
}

TEST_F(LogWriterTest, SuppressedStatementsEvaluateNoOperands) {
  int evaluated = 0;
  const auto count = [&evaluated] { return ++evaluated; };
  StderrCapture capture;
  g_qv_submodule_log_levels[kSubmoduleServing] = kLogLevelWarning;
  QV_LOG(kSubmoduleServing, kLogLevelInfo) << "info " << count();
  EXPECT_EQ(evaluated, 0);
  QV_LOG(kSubmoduleServing, kLogLevelWarning) << "warning " << count();
  QV_LOG(kSubmoduleServing, kLogLevelError) << "error " << count();
  g_qv_submodule_log_levels[kSubmoduleServing] = kLogLevelError;
  QV_LOG(kSubmoduleServing, kLogLevelWarning) << "warning " << count();
  // Each submodule has its own threshold.
  QV_LOG(kSubmoduleInference, kLogLevelInfo) << "inference info " << count();
  const std::vector<std::string> lines = capture.Finish();

  EXPECT_EQ(evaluated, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(MessageOf(lines[0]), "warning 1");
  EXPECT_EQ(MessageOf(lines[1]), "error 2");
  EXPECT_EQ(MessageOf(lines[2]), "inference info 3");
}

TEST_F(LogWriterTest, EveryRecordIsExactlyOneLine) {
  StderrCapture capture;
  QV_LOG(kSubmoduleServing, kLogLevelError) << "Model Path Not Exist!" << "\n";
  QV_LOG(kSubmoduleServing, kLogLevelInfo) << "first\nsecond\r\nthird\n\n";
  QV_LOG(kSubmoduleServing, kLogLevelInfo) << "\n";
  const std::vector<std::string> lines = capture.Finish();

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(MessageOf(lines[0]), "Model Path Not Exist!");
  EXPECT_EQ(MessageOf(lines[1]), "first\\nsecond\\r\\nthird");
  EXPECT_EQ(MessageOf(lines[2]), "");
}

// Many threads log at once, some records far larger than a pipe holds, so
// the kernel takes them in parts; every line must still be one whole record.
TEST_F(LogWriterTest, ConcurrentRecordsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kRecords = 400;
  const auto padding_of = [](int record) {
    return record % 100 == 0 ? 200000 : record % 7 * 300;
  };
  StderrCapture capture;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &padding_of] {
      for (int r = 0; r < kRecords; ++r) {
        QV_LOG(kSubmoduleServing, kLogLevelInfo)
            << "thread " << t << " record " << r << " "
            << std::string(padding_of(r), 'x') << " end";
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<std::string> lines = capture.Finish();

  ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kRecords));
  std::set<std::pair<int, int>> seen;
  for (const std::string& line : lines) {
    const std::string message = MessageOf(line);
    int thread = -1;
    int record = -1;
    int consumed = 0;
    ASSERT_EQ(std::sscanf(message.c_str(), "thread %d record %d%n", &thread,
                          &record, &consumed),
              2)
        << line.substr(0, 200);
    ASSERT_TRUE(record >= 0 && record < kRecords) << line.substr(0, 200);
    EXPECT_EQ(message.substr(consumed),
              " " + std::string(padding_of(record), 'x') + " end")
        << "thread " << thread << " record " << record;
    EXPECT_TRUE(seen.emplace(thread, record).second)
        << "thread " << thread << " record " << record << " twice";
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kRecords));
}

TEST_F(LogWriterTest, ErrorRecordsCarryTheTraceOnTheSameLine) {
  LogWriter::trace_provider_ = [](std::ostringstream& out) {
    out << "#0 Warmup\n#1 main\n";
  };
  StderrCapture capture;
  QV_LOG(kSubmoduleServing, kLogLevelError) << "load failed\n";
  QV_LOG(kSubmoduleServing, kLogLevelWarning) << "slow";
  LogWriter::trace_provider_ = [](std::ostringstream&) {
    throw std::runtime_error("no trace");
  };
  QV_LOG(kSubmoduleServing, kLogLevelError) << "kept without trace";
  const std::vector<std::string> lines = capture.Finish();

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(MessageOf(lines[0]), "load failed | trace: #0 Warmup\\n#1 main");
  EXPECT_EQ(MessageOf(lines[1]), "slow");
  EXPECT_EQ(MessageOf(lines[2]), "kept without trace");
}

TEST_F(LogWriterTest, ExceptionHandlerRunsOnlyForRequestedExceptions) {
  std::vector<std::pair<ExceptionType, std::string>> calls;
  LogWriter::exception_handler_ = [&calls](ExceptionType type,
                                           const std::string& text) {
    calls.emplace_back(type, text);
  };
  const LogLocation here{"here.cc", 1, "Here"};
  const auto raising = static_cast<ExceptionType>(7);
  StderrCapture capture;
  LogWriter(here, kLogLevelError, kSubmoduleServing, raising) < LogStream()
                                                                    << "bad\n";
  LogWriter(here, kLogLevelError, kSubmoduleServing, kExceptionNone) <
      LogStream() << "plain";
  LogWriter::exception_handler_ = [](ExceptionType, const std::string&) {
    throw std::runtime_error("raised by the handler");
  };
  EXPECT_NO_THROW(LogWriter(here, kLogLevelError, kSubmoduleServing, raising) <
                  LogStream() << "contained");
  const std::vector<std::string> lines = capture.Finish();

  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, raising);
  EXPECT_EQ(calls[0].second, "bad");
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(MessageOf(lines[0]), "bad");
  EXPECT_EQ(MessageOf(lines[2]), "contained");
}

TEST_F(LogWriterTest, MissingLocationTextsDoNotCrash) {
  StderrCapture capture;
  LogWriter(LogLocation{nullptr, 0, nullptr}, kLogLevelInfo, kSubmoduleServing,
            kExceptionNone) < LogStream() << "anonymous";
  const std::vector<std::string> lines = capture.Finish();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" ?:0 ?] anonymous"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace quarvel
