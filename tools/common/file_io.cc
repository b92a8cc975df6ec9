#include "tools/common/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "absl/strings/str_cat.h"

namespace quarvel {
namespace tools {
namespace {

absl::Status ErrnoError(absl::string_view what, const std::string& path) {
  const int error_number = errno;
  return absl::Status(
      absl::ErrnoToStatusCode(error_number),
      absl::StrCat("cannot ", what, " ", path, ": ", std::strerror(error_number)));
}

// Closes the descriptor on every path out of a function.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failing close (a full disk) can be reported.
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

}  // namespace

absl::StatusOr<std::string> ReadFile(const std::string& path) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return ErrnoError("read", path);
  struct stat info;
  if (::fstat(file.get(), &info) != 0) return ErrnoError("read", path);
  if (S_ISDIR(info.st_mode)) {
    return absl::InvalidArgumentError(
        absl::StrCat("cannot read ", path, ": it is a directory"));
  }
  // Sized from fstat so that a large file is read straight into place;
  // reads past that size (a file that grew, a pipe) go through a probe
  // buffer so the common case never reallocates.
  std::string contents(
      S_ISREG(info.st_mode) ? static_cast<size_t>(info.st_size) : 0, '\0');
  size_t filled = 0;
  char probe[65536];
  while (true) {
    const bool into_place = filled < contents.size();
    char* destination = into_place ? contents.data() + filled : probe;
    const size_t room = into_place ? contents.size() - filled : sizeof(probe);
    const ssize_t got = ::read(file.get(), destination, room);
    if (got < 0) {
      if (errno == EINTR) continue;
      return ErrnoError("read", path);
    }
    if (got == 0) break;
    if (!into_place) contents.append(probe, static_cast<size_t>(got));
    filled += static_cast<size_t>(got);
  }
  contents.resize(filled);
  return contents;
}

absl::Status WriteFile(const std::string& path,
                       const std::vector<absl::string_view>& pieces) {
  FileDescriptor file(
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (file.get() < 0) return ErrnoError("write", path);
  for (absl::string_view piece : pieces) {
    while (!piece.empty()) {
      const ssize_t wrote = ::write(file.get(), piece.data(), piece.size());
      if (wrote < 0) {
        if (errno == EINTR) continue;
        return ErrnoError("write", path);
      }
      piece.remove_prefix(static_cast<size_t>(wrote));
    }
  }
  if (file.Close() != 0) return ErrnoError("write", path);
  return absl::OkStatus();
}

}  // namespace tools
}  // namespace quarvel
