// Whole-file reads and writes with errors that name the file and the reason.
#ifndef QUARVEL_TOOLS_COMMON_FILE_IO_H_
#define QUARVEL_TOOLS_COMMON_FILE_IO_H_

#include <string>
#include "absl/strings/string_view.h"
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"

namespace quarvel {
namespace tools {

absl::StatusOr<std::string> ReadFile(const std::string& path);

// Writes the pieces one after another into path, replacing what was there.
// Taking pieces lets a caller write a header and a large payload without
// joining them first.
absl::Status WriteFile(const std::string& path,
                       const std::vector<absl::string_view>& pieces);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_COMMON_FILE_IO_H_
