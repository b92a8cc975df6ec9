#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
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
      char buffer[kReadChunkBytes];
      for (;;) {
        while (paused_.load()) std::this_thread::sleep_for(kPausePoll);
        const ssize_t n = read(read_end, buffer, sizeof buffer);
        if (n <= 0) break;
        output_.append(buffer, static_cast<size_t>(n));
      }
      close(read_end);
    });
    pipe_size_ = fcntl(STDERR_FILENO, F_GETPIPE_SZ);
  }

  // A reader that stops reading, and starts again. A read the reader was
  // already waiting in when paused still takes up to kReadChunkBytes.
  static constexpr size_t kReadChunkBytes = 65536;
  void PauseReading() { paused_.store(true); }
  void ResumeReading() { paused_.store(false); }
  // What the pipe holds before a writer blocks.
  int pipe_size() const { return pipe_size_; }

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
  static constexpr std::chrono::milliseconds kPausePoll{5};

  int saved_stderr_ = -1;
  int pipe_size_ = 0;
  std::atomic<bool> paused_{false};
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

// Info records wait in the library's buffer; a warning or error comes out
// after every record logged before it, on any thread, and is written when
// its statement returns.
TEST_F(LogWriterTest, WarningsAndErrorsComeAfterEveryEarlierRecord) {
  StderrCapture capture;
  std::thread other([] {
    QV_LOG(kSubmoduleServing, kLogLevelInfo) << "run Predict";
  });
  other.join();
  QV_LOG(kSubmoduleServing, kLogLevelInfo) << "second";
  QV_LOG(kSubmoduleServing, kLogLevelError)
      << "execute model with datas return failed";
  capture.PauseReading();  // nothing more is read: the pipe holds the lines
  QV_LOG(kSubmoduleServing, kLogLevelInfo) << "after";
  capture.ResumeReading();
  const std::vector<std::string> lines = capture.Finish();

  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(MessageOf(lines[0]), "run Predict");
  EXPECT_EQ(MessageOf(lines[1]), "second");
  EXPECT_EQ(MessageOf(lines[2]), "execute model with datas return failed");
  EXPECT_EQ(MessageOf(lines[3]), "after");
}

// A reader that stops draining standard error holds the logging thread up
// once the pipe and the library's bounded buffer are full: no record is
// dropped, and what is held stays bounded. When it reads again, every record
// arrives in order.
TEST_F(LogWriterTest, StalledReaderSlowsLoggingAndLosesNothing) {
  constexpr int kRecords = 20000;
  // The library's bound: the batch being written and the one gathering.
  constexpr size_t kBufferBytes = 2 * 256 * 1024;
  StderrCapture capture;
  capture.PauseReading();
  std::atomic<int> logged{0};
  std::thread logger([&logged] {
    for (int i = 0; i < kRecords; ++i) {
      QV_LOG(kSubmoduleServing, kLogLevelInfo) << "record " << i;
      logged.store(i + 1);
    }
  });
  // Wait until the logger has stopped making progress.
  int before = -1;
  while (logged.load() != before) {
    before = logged.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  const int held = logged.load();
  capture.ResumeReading();
  logger.join();
  const std::vector<std::string> lines = capture.Finish();

  ASSERT_EQ(lines.size(), static_cast<size_t>(kRecords));
  for (int i = 0; i < kRecords; ++i) {
    ASSERT_EQ(MessageOf(lines[i]), "record " + std::to_string(i));
  }
  const size_t line_bytes = lines.back().size() + 1;
  EXPECT_LT(held, kRecords);
  EXPECT_LE(static_cast<size_t>(held) * line_bytes,
            static_cast<size_t>(capture.pipe_size()) + kBufferBytes +
                StderrCapture::kReadChunkBytes + 2 * line_bytes)
      << held << " records of " << line_bytes << " bytes were taken";
}

// The child of a fork writes its own records as it logs them and none of
// the ones its parent had queued, which the parent writes once.
TEST_F(LogWriterTest, ForkedChildWritesItsOwnRecordsOnly) {
  StderrCapture capture;
  QV_LOG(kSubmoduleServing, kLogLevelInfo) << "before fork";
  const pid_t child = fork();
  if (child == 0) {
    QV_LOG(kSubmoduleServing, kLogLevelInfo) << "in the child " << getpid();
    _exit(0);  // no exit handlers: the record must already be written
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  QV_LOG(kSubmoduleServing, kLogLevelInfo) << "after fork";
  const std::vector<std::string> lines = capture.Finish();

  std::vector<std::string> messages;
  for (const std::string& line : lines) messages.push_back(MessageOf(line));
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "before fork"), 1)
      << testing::PrintToString(messages);
  const std::string child_message = "in the child " + std::to_string(child);
  ASSERT_EQ(std::count(messages.begin(), messages.end(), child_message), 1)
      << testing::PrintToString(messages);
  EXPECT_EQ(messages.back(), "after fork");
  // The child's record carries the child's own process and thread id.
  const std::string child_line =
      *std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
        return MessageOf(line) == child_message;
      });
  EXPECT_NE(child_line.find(" " + std::to_string(child) + " " +
                            std::to_string(child) + " "),
            std::string::npos)
      << child_line;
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
