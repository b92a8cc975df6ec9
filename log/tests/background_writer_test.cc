// The background writer on a pipe whose reader stops reading, once the
// process prepares to exit: nothing waits beyond the grace, and every record
// either arrives whole or is counted as dropped.
#include "background_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace quarvel::log_internal {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Far above the graces below; a writer still waiting after this has hung.
constexpr milliseconds kHung{20000};

Record InfoRecord(const std::string& message) {
  return Record{std::chrono::system_clock::now(),
                1,
                1,
                1,
                "log/tests/background_writer_test.cc",
                1,
                "Log",
                "serving",
                message};
}

std::string Message(int index) {
  return "record " + std::to_string(index) + " " + std::string(100, 'x');
}

// A pipe the writer writes into; the test reads it only when it says so.
// Both ends stay open for the rest of the process, as the writer's thread
// does (see NewWriter).
class Pipe {
 public:
  Pipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) std::abort();
    read_fd_ = ends[0];
    write_fd_ = ends[1];
  }
  int write_fd() const { return write_fd_; }

  // Everything written so far; the reader never blocks.
  std::string ReadAvailable() {
    fcntl(read_fd_, F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[65536];
    for (ssize_t n; (n = read(read_fd_, buffer, sizeof buffer)) > 0;) {
      text.append(buffer, static_cast<size_t>(n));
    }
    return text;
  }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// The writer's thread never ends, so the writer lives on after the test, as
// the logging library's one does.
BackgroundWriter& NewWriter(int fd) { return *new BackgroundWriter(fd); }

// Logs until the writer holds the logger up, which a pipe nobody reads
// does once it and the writer's buffers are full; gives how many were
// handed over by then.
int LogUntilHeldUp(BackgroundWriter& writer, std::atomic<int>& logged,
                   std::thread& logger, int records) {
  logger = std::thread([&writer, &logged, records] {
    for (int i = 0; i < records; ++i) {
      writer.Queue(InfoRecord(Message(i)));
      logged.store(i + 1);
    }
  });
  int before = -1;
  while (logged.load() != before) {
    before = logged.load();
    std::this_thread::sleep_for(milliseconds(300));
  }
  return logged.load();
}

TEST(BackgroundWriterTest, StalledReaderHoldsNothingUpPastTheGrace) {
  constexpr int kRecords = 20000;
  constexpr milliseconds kGrace{200};
  Pipe pipe;
  BackgroundWriter& writer = NewWriter(pipe.write_fd());
  std::atomic<int> logged{0};
  std::thread logger;
  const int held = LogUntilHeldUp(writer, logged, logger, kRecords);
  ASSERT_LT(held, kRecords) << "the writer never waited for the reader";

  const auto start = steady_clock::now();
  writer.PrepareForExit(kGrace);
  logger.join();
  // Records written through, and the flushes at exit, no longer wait either.
  std::string line;
  AppendRecord(LogFormat::kText, InfoRecord("written through"), &line);
  writer.WriteThrough(line);
  writer.Flush();
  writer.Stop();
  const auto took = steady_clock::now() - start;
  EXPECT_GE(took, kGrace);
  EXPECT_LT(took, kHung);
  std::printf(
      "held up after %d records; all calls returned %.0f ms after "
      "the exit began, with a %lld ms grace\n",
      held, std::chrono::duration<double, std::milli>(took).count(),
      static_cast<long long>(kGrace.count()));

  // Every record arrived whole, in order, or was counted.
  const std::string text = pipe.ReadAvailable();
  const size_t arrived =
      static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  EXPECT_GT(writer.dropped_records(), 0u);
  EXPECT_EQ(arrived + writer.dropped_records(), kRecords + 1u);
  size_t position = 0;
  for (int i = 0; i < static_cast<int>(arrived) && i < kRecords; ++i) {
    const size_t found = text.find("] " + Message(i) + "\n", position);
    ASSERT_NE(found, std::string::npos) << "record " << i;
    position = found;
  }
}

TEST(BackgroundWriterTest, ReaderThatCatchesUpWithinTheGraceLosesNothing) {
  constexpr int kRecords = 20000;
  Pipe pipe;
  BackgroundWriter& writer = NewWriter(pipe.write_fd());
  std::atomic<int> logged{0};
  std::thread logger;
  ASSERT_LT(LogUntilHeldUp(writer, logged, logger, kRecords), kRecords);

  writer.PrepareForExit(kHung);
  std::atomic<bool> done{false};
  std::string text;
  std::thread reader([&] {
    while (!done.load()) {
      text += pipe.ReadAvailable();
      std::this_thread::sleep_for(milliseconds(1));
    }
    text += pipe.ReadAvailable();
  });
  logger.join();
  writer.Stop();
  done.store(true);
  reader.join();

  EXPECT_EQ(writer.dropped_records(), 0u);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kRecords);
  EXPECT_NE(text.find("] " + Message(kRecords - 1) + "\n"), std::string::npos);
}

}  // namespace
}  // namespace quarvel::log_internal
