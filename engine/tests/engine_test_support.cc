/*
 * Backs the engine tests with in-memory tensors and images, scoped changes to the environment and
 * standard error, and temporary files. The scoped objects save the process-wide state in their
 * constructors and put it back in their destructors, so nested ones must end in reverse order.
 * Temporary paths share one directory per process, removed by a static destructor on a normal exit
 * or by ExitNow, which skips such destructors.
 */
#include "engine_test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>

#include "qv_log.h"

namespace quarvel {
namespace inference {
namespace test {

TestTensor::TestTensor(DataType type, std::vector<int64_t> shape,
                       std::vector<uint8_t> bytes, size_t offset)
    : type_(type),
      shape_(std::move(shape)),
      buffer_(offset + bytes.size()),
      offset_(offset),
      size_(bytes.size()) {
  if (!bytes.empty())
    std::memcpy(buffer_.data() + offset_, bytes.data(), size_);
}

std::vector<uint8_t> TestTensor::Bytes() const {
  const auto* begin = static_cast<const uint8_t*>(data());
  return std::vector<uint8_t>(begin, begin + size_);
}

// An empty shape is also what empty dims give, so a caller cannot tell the two apart by the shape
// alone.
void TestTensor::set_shape(const std::vector<int64_t>& dims) {
  shape_.clear();
  int64_t elements = 1;
  for (int64_t dim : dims) {
    // Dividing keeps the product from overflowing, and the test for dims below 1 comes first so
    // that zero never divides. With 65536 elements so far, a dim of 32768 is refused (2147483647 /
    // 32768 = 65535), while 32767 passes.
    if (dim < 1 || INT32_MAX / dim < elements) {
      shape_.clear();
      return;
    }
    elements *= dim;
    shape_.push_back(dim);
  }
}

bool TestTensor::resize_data(size_t size) {
  // The leading offset_ bytes stay, so the data keeps its misalignment; growth may move the
  // buffer, so earlier data pointers must be fetched again.
  buffer_.resize(offset_ + size);
  size_ = size;
  return true;
}

bool TestImages::get(size_t i, const void*& data, uint32_t& size) const {
  if (i >= images.size()) return false;
  data = images[i].data();
  size = static_cast<uint32_t>(images[i].size());
  return true;
}

ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value)
    : name_(name) {
  // Copied before the change below, since setenv may invalidate the pointer getenv returned. An
  // unset variable leaves previous_ empty, which differs from one set to an empty string.
  if (const char* previous = std::getenv(name)) previous_ = previous;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// The logging library's queued records are flushed at each end of the
// capture and before it is read, so each lands on the side it was logged on.
StderrCapture::StderrCapture() {
  LogWriter::Flush();
  std::fflush(stderr);
  char path[] = "/tmp/quarvel_engine_stderr_XXXXXX";
  capture_fd_ = mkstemp(path);
  // The open descriptor keeps the file alive without its name, so nothing is left on disk however
  // the process ends.
  unlink(path);
  saved_fd_ = dup(STDERR_FILENO);
  dup2(capture_fd_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  // Info records may still wait in the logging library's buffers.
  quarvel::LogWriter::Flush();
  std::fflush(stderr);
  dup2(saved_fd_, STDERR_FILENO);
  close(saved_fd_);
  close(capture_fd_);
}

std::string StderrCapture::Text() const {
  quarvel::LogWriter::Flush();
  std::fflush(stderr);
  std::string text;
  char chunk[4096];
  for (off_t offset = 0;;) {
    // Standard error shares this descriptor's file position; pread leaves it alone, so later
    // writes still append.
    const ssize_t n = pread(capture_fd_, chunk, sizeof(chunk), offset);
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    offset += n;
  }
  return text;
}

namespace {

std::vector<std::string> LinesWith(const std::string& log,
                                   const std::string& marker) {
  std::vector<std::string> lines;
  std::istringstream stream(log);
  for (std::string line; std::getline(stream, line);) {
    if (line.find(marker) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

}  // namespace

std::vector<std::string> ErrorLines(const std::string& log) {
  return LinesWith(log, " ERROR ");
}

std::vector<std::string> WarningLines(const std::string& log) {
  return LinesWith(log, " WARNING ");
}

namespace {

// Removes its directory when the process exits.
class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quarvel_engine_XXXXXX")
            .string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempDir() { Remove(); }
  const std::string& path() const { return path_; }
  void Remove() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
    path_.clear();
  }

 private:
  std::string path_;
};

// Made by the first TempFilePath of the process.
std::optional<TempDir>& ProcessTempDir() {
  static std::optional<TempDir> dir;
  return dir;
}

}  // namespace

std::string TempFilePath(const std::string& stem) {
  std::optional<TempDir>& dir = ProcessTempDir();
  if (!dir) dir.emplace();
  // One counter serves every stem: "a" then "b" give a_1 and b_2.
  static int counter = 0;
  return dir->path() + "/" + stem + "_" + std::to_string(++counter);
}

void ExitNow(int status) {
  std::optional<TempDir>& dir = ProcessTempDir();
  if (dir) dir->Remove();
  std::_Exit(status);
}

}  // namespace test
}  // namespace inference
}  // namespace quarvel
