/*
 * Turns the configured model path into a QuarvelModel record and has the session warm it up. Run
 * delegates to CreateInitModels, which stops before any record is made if the path is absent;
 * otherwise the outcome of the warm-up decides the result.
 */
#include "serving/core/version_control/version_controller.h"

#include <cerrno>
#include <cstring>

#include "serving/core/server.h"
#include "serving/core/util/file_system_operation.h"
#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {

std::string GetVersionFromPath(const std::string& path) {
  std::string trimmed = path;
  // One trailing slash is dropped so that "/models/demo/3/" and "/models/demo/3" both give "3".
  if (!trimmed.empty() && trimmed.back() == '/') {
    trimmed.pop_back();
  }
  const size_t last_slash = trimmed.rfind('/');
  // A path without a slash, such as "3", is its own last component.
  if (last_slash == std::string::npos) {
    return trimmed;
  }
  return trimmed.substr(last_slash + 1);
}

VersionController::VersionController(const std::string& model_path,
                                     const std::string& model_name)
    : model_path(model_path), model_name(model_name) {}

Status VersionController::Run() {
  Status status = CreateInitModels();
  if (!status.ok()) {
    return status;
  }
  return Status(inference::SUCCESS);
}

Status VersionController::CreateInitModels() {
  if (!DirOrFileExist(model_path)) {
    // errno is still that of the failed existence test.
    const int existence_error = errno;
    SERVING_LOG_ERROR << "Model Path Not Exist!\n";
    // The line above does not say which path; this one does, and why.
    SERVING_LOG_ERROR << "the model path " << model_path
                      << " cannot be found: " << std::strerror(existence_error);
    return Status(inference::FAILED);
  }
  loaded_models.push_back(std::make_shared<QuarvelModel>(
      model_name, model_path, GetVersionFromPath(model_path),
      GetModifyTime(model_path)));
  // The record joins loaded_models before the warm-up and stays there if that fails.
  return Session::Instance().Warmup(loaded_models.back());
}

}  // namespace serving
}  // namespace quarvel
