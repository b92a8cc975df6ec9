#include "script_models.h"

#include <torch/csrc/jit/frontend/resolver.h>
#include <torch/csrc/jit/frontend/sugared_value.h>
#include <torch/csrc/jit/ir/constants.h>
#include <torch/script.h>

#include <memory>

#include "engine_test_support.h"

namespace quarvel {
namespace inference {
namespace test {
namespace {

namespace jit = torch::jit;

// `ValueError(message)` as Python's TorchScript compiler makes it: raising
// it saves as prim::RaiseException(message, "builtins.ValueError"), which
// carries the exception's type into the model file.
struct PythonException : jit::SugaredValue {
  explicit PythonException(std::string qualified_name)
      : qualified_name(std::move(qualified_name)) {}

  std::string kind() const override { return "exception"; }

  std::shared_ptr<jit::SugaredValue> call(
      const jit::SourceRange& loc, jit::GraphFunction& function,
      at::ArrayRef<jit::NamedValue> args,
      at::ArrayRef<jit::NamedValue> /*kwargs*/, size_t /*n_binders*/) override {
    jit::Graph& graph = *function.graph();
    jit::Value* message = args.empty()
                              ? jit::insertConstant(graph, std::string(), loc)
                              : args[0].value(graph);
    return std::make_shared<jit::ExceptionMessageValue>(
        message, jit::insertConstant(graph, qualified_name, loc));
  }

  const std::string qualified_name;
};

// libtorch's own resolver, which knows torch alone, and ValueError.
struct ResolverWithValueError : jit::Resolver {
  std::shared_ptr<jit::SugaredValue> resolveValue(
      const std::string& name, jit::GraphFunction& /*function*/,
      const jit::SourceRange& /*loc*/) override {
    if (name == "torch") return std::make_shared<jit::BuiltinModule>("aten");
    if (name == "ValueError") {
      return std::make_shared<PythonException>("builtins.ValueError");
    }
    return nullptr;
  }
};

void Define(torch::jit::Module& module, const std::string& source) {
  module.define(source, std::make_shared<ResolverWithValueError>());
}

std::string Save(torch::jit::Module& module, const std::string& signature) {
  const std::string path = TempFilePath("model") + ".pt";
  torch::jit::ExtraFilesMap extra_files;
  if (!signature.empty()) extra_files["quarvel_signature.json"] = signature;
  module.save(path, extra_files);
  return path;
}

}  // namespace

std::string SaveScriptModel(const std::string& source,
                            const std::vector<std::string>& tensor_attributes) {
  torch::jit::Module module("TestModel");
  for (const std::string& name : tensor_attributes) {
    module.register_attribute(name, c10::TensorType::get(), torch::zeros({1}));
  }
  Define(module, source);
  return Save(module, "");
}

std::string SaveSignedModel(const std::string& source,
                            const std::string& signature) {
  torch::jit::Module module("TestModel");
  Define(module, source);
  return Save(module, signature);
}

std::string SaveCountingModel(const std::string& source,
                              const std::string& signature) {
  torch::jit::Module module("CountingModel");
  module.register_attribute("calls", c10::IntType::get(), int64_t{0});
  module.register_attribute("first", c10::IntType::get(), int64_t{0});
  Define(module, source);
  return Save(module, signature);
}

}  // namespace test
}  // namespace inference
}  // namespace quarvel
