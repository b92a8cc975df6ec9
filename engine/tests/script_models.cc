#include "script_models.h"

#include <torch/script.h>

#include "engine_test_support.h"

namespace quarvel {
namespace inference {
namespace test {

std::string SaveScriptModel(const std::string& source) {
  torch::jit::Module module("TestModel");
  module.define(source);
  const std::string path = TempFilePath("model") + ".pt";
  module.save(path);
  return path;
}

}  // namespace test
}  // namespace inference
}  // namespace quarvel
