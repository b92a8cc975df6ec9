// The record of the one model version the daemon serves.
#ifndef QUARVEL_SERVING_CORE_VERSION_CONTROL_MODEL_H_
#define QUARVEL_SERVING_CORE_VERSION_CONTROL_MODEL_H_

#include <ctime>
#include <string>

namespace quarvel {
namespace serving {

// Immutable after construction, so it may be read from any thread. Held
// through shared pointers.
class QuarvelModel {
 public:
  // Logs the four values at info level.
  QuarvelModel(const std::string& model_name, const std::string& model_path,
               const std::string& model_version,
               const time_t& last_update_time);

  const std::string model_name;     // also the model file's name
  const std::string model_path;     // the version directory
  const std::string model_version;  // last component of model_path
  const time_t last_update_time;    // mtime of model_path, seconds
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_VERSION_CONTROL_MODEL_H_
