/*
 * Compiles TorchScript source into a libtorch module and saves it to a new temporary .pt file. The
 * functions that callers use register the tensors or integers the source reads, then call Define,
 * then Save. That order matters: the compiler looks up self.<name> on the module as it compiles,
 * so a name registered later would be unknown to it. Define resolves global names through
 * ResolverWithValueError, which answers ValueError with a PythonException.
 */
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

  // Runs while the source is compiled, not when the model runs: it puts the message and the type's
  // name into the graph as values and hands both to the raise statement. Only the first positional
  // argument is used; with none, the message is an empty string.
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
    // Maps torch.relu and the like to the built-in aten operators.
    if (name == "torch") return std::make_shared<jit::BuiltinModule>("aten");
    if (name == "ValueError") {
      return std::make_shared<PythonException>("builtins.ValueError");
    }
    // Null tells the compiler that this resolver does not know the name.
    return nullptr;
  }
};

void Define(torch::jit::Module& module, const std::string& source) {
  module.define(source, std::make_shared<ResolverWithValueError>());
}

std::string Save(torch::jit::Module& module, const std::string& signature) {
  const std::string path = TempFilePath("model") + ".pt";
  torch::jit::ExtraFilesMap extra_files;
  // Without a signature the archive gets no such file at all, rather than an empty one;
  // SaveScriptModel relies on this for its unsigned models.
  if (!signature.empty()) extra_files["quarvel_signature.json"] = signature;
  module.save(path, extra_files);
  return path;
}

}  // namespace

std::string SaveScriptModel(const std::string& source,
                            const std::vector<std::string>& tensor_attributes) {
  torch::jit::Module module("TestModel");
  for (const std::string& name : tensor_attributes) {
    // The general tensor type fixes neither shape nor dtype, so the source may assign a tensor
    // unlike the initial one.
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
  // Attributes live in the module, so a value that forward assigns here can last into the next
  // call.
  module.register_attribute("calls", c10::IntType::get(), int64_t{0});
  module.register_attribute("first", c10::IntType::get(), int64_t{0});
  Define(module, source);
  return Save(module, signature);
}

std::string SaveConvBnModel() {
  // Seeds libtorch's global generator, so that the weights below come out the same on each run.
  torch::manual_seed(7);
  torch::jit::Module module("ConvBnModel");
  // A 3x3 kernel without padding turns 8x8 images into 6x6, hence 4 * 6 * 6 = 144 inputs to the
  // linear layer; dividing its weights by 12, the root of 144, keeps the sums from growing with
  // that count. Adding 0.5 keeps the variances, whose root batch norm divides by, away from zero.
  const std::pair<const char*, at::Tensor> tensors[] = {
      {"conv_w", torch::randn({4, 3, 3, 3})},
      {"conv_b", torch::randn({4})},
      {"bn_w", torch::rand({4}) + 0.5},
      {"bn_b", torch::randn({4})},
      {"bn_mean", torch::randn({4})},
      {"bn_var", torch::rand({4}) + 0.5},
      {"fc_w", torch::randn({5, 4 * 6 * 6}) / 12},
      {"fc_b", torch::randn({5})}};
  for (const auto& [name, tensor] : tensors) {
    module.register_buffer(name, tensor);
  }
  // The first False in batch_norm turns training off, so it normalizes with the stored mean and
  // variance and a row's result does not depend on the rest of its batch.
  Define(
      module,
      "def forward(self, x):\n"
      "    y = torch.conv2d(x, self.conv_w, self.conv_b)\n"
      "    y = torch.batch_norm(y, self.bn_w, self.bn_b, self.bn_mean,\n"
      "                         self.bn_var, False, 0.1, 1e-5, True)\n"
      "    y = torch.relu(y)\n"
      "    return torch.linear(torch.flatten(y, 1), self.fc_w, self.fc_b)\n");
  return Save(module, R"({"format_version": 1,
      "inputs": [{"name": "x", "type": "QV_FLOAT32", "shape": [-1, 3, 8, 8]}],
      "outputs": [{"name": "y", "type": "QV_FLOAT32", "shape": [-1, 5]}],
      "warmup_shapes": [[2, 3, 8, 8]]})");
}

std::string SaveUnfreezableModel() {
  torch::jit::Module module("UnfreezableModel");
  // The convolution gives 4 channels, the batch norm's statistics 3.
  module.register_buffer("conv_w", torch::ones({4, 2, 1, 1}));
  for (const char* name : {"bn_w", "bn_b", "bn_mean", "bn_var"}) {
    module.register_buffer(name, torch::ones({3}));
  }
  // The warmup batch of 1 takes the x + 1 path, so running the model as saved never meets the
  // mismatch.
  Define(module,
         "def forward(self, x):\n"
         "    if x.size(0) > 1000:\n"
         "        y = torch.conv2d(x, self.conv_w)\n"
         "        return torch.batch_norm(y, self.bn_w, self.bn_b,\n"
         "                                self.bn_mean, self.bn_var, False,\n"
         "                                0.1, 1e-5, True)\n"
         "    return x + 1\n");
  // The output's second dimension is left open because the two paths differ there: x + 1 keeps 2
  // channels, the convolution gives 4.
  return Save(module, R"({"format_version": 1,
      "inputs": [{"name": "x", "type": "QV_FLOAT32", "shape": [-1, 2, 3, 3]}],
      "outputs": [{"name": "y", "type": "QV_FLOAT32", "shape": [-1, -1, 3, 3]}],
      "warmup_shapes": [[1, 2, 3, 3]]})");
}

}  // namespace test
}  // namespace inference
}  // namespace quarvel
