// Start-up discovery of the served model version.
#ifndef QUARVEL_SERVING_CORE_VERSION_CONTROL_VERSION_CONTROLLER_H_
#define QUARVEL_SERVING_CORE_VERSION_CONTROL_VERSION_CONTROLLER_H_

#include <memory>
#include <string>
#include <vector>

#include "qv_inference.h"
#include "serving/core/version_control/model.h"

namespace quarvel {
namespace serving {

using inference::Status;

// The version text of a model path: its last component, after dropping one
// trailing "/". path must not be empty.
std::string GetVersionFromPath(const std::string& path);

// Finds the model version under the model path, records it and has the
// session load it. Used once, on the main thread, before the server exists.
class VersionController {
 public:
  VersionController(const std::string& model_path,
                    const std::string& model_name);

  Status Run();

  // The models found, in the order found.
  const std::vector<std::shared_ptr<QuarvelModel>>& models() const {
    return loaded_models;
  }

 private:
  Status CreateInitModels();

  std::vector<std::shared_ptr<QuarvelModel>> loaded_models;
  const std::string model_path;
  const std::string model_name;
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_VERSION_CONTROL_VERSION_CONTROLLER_H_
