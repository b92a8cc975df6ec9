/*
 * Copies the four values that describe a model into the record's const members and logs them once.
 */
#include "serving/core/version_control/model.h"

#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {

QuarvelModel::QuarvelModel(const std::string& model_name,
                           const std::string& model_path,
                           const std::string& model_version,
                           const time_t& last_update_time)
    : model_name(model_name),
      model_path(model_path),
      model_version(model_version),
      last_update_time(last_update_time) {
  // These names are the parameters, which hide the members they were copied to. The time prints as
  // plain seconds, where 0 can mean that the path could not be examined.
  SERVING_LOG_INFO << "init quarvel model, model_name = " << model_name
                   << ", model_path = " << model_path
                   << ", model_version = " << model_version
                   << ", last_update_time = " << last_update_time;
}

}  // namespace serving
}  // namespace quarvel
