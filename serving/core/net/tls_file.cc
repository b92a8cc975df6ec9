#include "serving/core/net/tls_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quarvel {
namespace serving {

namespace {

std::string Describe(const char* variable, const std::string& path) {
  return "TLS file \"" + path + "\" (" + variable + ")";
}

const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file";
}

std::string TooLarge(const char* variable, const std::string& path) {
  return Describe(variable, path) + " is larger than " +
         std::to_string(kMaxTlsFileBytes) +
         " bytes; expected a PEM file (a certificate or key takes a few "
         "kilobytes)";
}

// Closes the descriptor on every way out.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  const int fd_;
};

}  // namespace

bool ReadTlsFile(const char* variable, const std::string& path,
                 std::string* contents, std::string* error) {
  contents->clear();
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a
  // writer. The type is checked on the opened descriptor, so a rename
  // between a check and the open cannot slip another file in.
  const FileDescriptor file(
      open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) {
    *error =
        Describe(variable, path) + " cannot be read: " + std::strerror(errno);
    return false;
  }
  struct stat status {};
  if (fstat(file.get(), &status) != 0) {
    *error =
        Describe(variable, path) + " cannot be read: " + std::strerror(errno);
    return false;
  }
  if (!S_ISREG(status.st_mode)) {
    *error = Describe(variable, path) + " is " + KindOf(status.st_mode) +
             "; expected a regular PEM file";
    return false;
  }
  if (status.st_size < 0 ||
      static_cast<std::size_t>(status.st_size) > kMaxTlsFileBytes) {
    *error = TooLarge(variable, path);
    return false;
  }
  // One byte more than the cap is asked for, so a file that grew after the
  // fstat is still caught.
  std::string buffer(kMaxTlsFileBytes + 1, '\0');
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    const ssize_t count =
        read(file.get(), &buffer[filled], buffer.size() - filled);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      *error =
          Describe(variable, path) + " cannot be read: " + std::strerror(errno);
      return false;
    }
    if (count == 0) break;
    filled += static_cast<std::size_t>(count);
  }
  if (filled > kMaxTlsFileBytes) {
    *error = TooLarge(variable, path);
    return false;
  }
  buffer.resize(filled);
  *contents = std::move(buffer);
  return true;
}

}  // namespace serving
}  // namespace quarvel
