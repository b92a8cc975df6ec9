#include "serving/core/util/file_system_operation.h"

#include <sys/stat.h>
#include <unistd.h>

namespace quarvel {
namespace serving {

bool DirOrFileExist(const std::string& path) {
  return access(path.c_str(), F_OK) == 0;
}

// The caller has just seen the path exist; 0 covers a path that vanished or
// cannot be examined since, rather than an indeterminate time.
time_t GetModifyTime(const std::string& path) {
  struct stat status;
  if (stat(path.c_str(), &status) != 0) {
    return 0;
  }
  return status.st_mtime;
}

}  // namespace serving
}  // namespace quarvel
