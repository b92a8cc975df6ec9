/*
 * Compiles TorchScript source into a module in memory and saves it to a temporary file, whose path
 * goes back to the caller. The public functions differ in what they put into the module before the
 * shared Save.
 */
#include "script_models.h"

#include <torch/script.h>

#include "engine_test_support.h"

namespace quarvel {
namespace inference {
namespace test {

namespace {

std::string Save(torch::jit::Module& module, const std::string& signature) {
  const std::string path = TempFilePath("model") + ".pt";
  torch::jit::ExtraFilesMap extra_files;
  if (!signature.empty()) extra_files["quarvel_signature.json"] = signature;
  module.save(path, extra_files);
  return path;
}

}  // namespace

std::string SaveScriptModel(const std::string& source) {
  return SaveSignedModel(source, "");
}

std::string SaveSignedModel(const std::string& source,
                            const std::string& signature) {
  torch::jit::Module module("TestModel");
  module.define(source);
  return Save(module, signature);
}

std::string SaveCountingModel(const std::string& source,
                              const std::string& signature) {
  torch::jit::Module module("CountingModel");
  // Both attributes must exist before define, because the source is compiled against the module
  // and reads them through self.
  module.register_attribute("calls", c10::IntType::get(), int64_t{0});
  module.register_attribute("first", c10::IntType::get(), int64_t{0});
  module.define(source);
  return Save(module, signature);
}

}  // namespace test
}  // namespace inference
}  // namespace quarvel
