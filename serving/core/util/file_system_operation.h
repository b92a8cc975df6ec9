// File-system queries used to describe the served model version.
#ifndef QUARVEL_SERVING_CORE_UTIL_FILE_SYSTEM_OPERATION_H_
#define QUARVEL_SERVING_CORE_UTIL_FILE_SYSTEM_OPERATION_H_

#include <ctime>
#include <string>

namespace quarvel {
namespace serving {

// True when path names an existing object of any kind (links followed).
bool DirOrFileExist(const std::string& path);

// Data-modification time of path in whole seconds since the epoch (links
// followed); 0 when the path cannot be examined.
time_t GetModifyTime(const std::string& path);

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_UTIL_FILE_SYSTEM_OPERATION_H_
