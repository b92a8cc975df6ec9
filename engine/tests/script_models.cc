#include "script_models.h"

#include <torch/script.h>

#include "engine_test_support.h"

namespace quarvel {
namespace inference {
namespace test {

std::string SaveScriptModel(const std::string& source,
                            const std::vector<std::string>& tensor_attributes) {
  torch::jit::Module module("TestModel");
  for (const std::string& name : tensor_attributes) {
    module.register_attribute(name, c10::TensorType::get(), torch::zeros({1}));
  }
  module.define(source);
  const std::string path = TempFilePath("model") + ".pt";
  module.save(path);
  return path;
}

}  // namespace test
}  // namespace inference
}  // namespace quarvel
