#include "model/dict_output_keys.h"

#include <torch/csrc/jit/ir/constants.h>
#include <torch/csrc/jit/ir/ir.h>
#include <torch/csrc/jit/passes/inliner.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "engine_status.h"

namespace quarvel {
namespace inference {
namespace {

using torch::jit::Node;
using torch::jit::Value;

// The string a graph constant holds; nullopt for anything else.
std::optional<std::string> ConstantString(const Value* value) {
  const c10::optional<c10::IValue> constant = torch::jit::toIValue(value);
  if (!constant || !constant->isString()) return std::nullopt;
  return constant->toStringRef();
}

// Appends `key` unless it is there already: assigning to a key a dict holds
// keeps its place.
void AddKey(const std::string& key, std::vector<std::string>* keys) {
  if (std::find(keys->begin(), keys->end(), key) == keys->end()) {
    keys->push_back(key);
  }
}

// Uses of a dict that read it and leave its keys as they are.
bool ReadsOnly(const Node* user) {
  static const c10::Symbol kReaders[] = {
      c10::aten::__getitem__,
      c10::aten::len,
      c10::aten::__contains__,
      c10::aten::keys,
      c10::Symbol::fromQualString("aten::values"),
      c10::Symbol::fromQualString("aten::items"),
  };
  return std::find(std::begin(kReaders), std::end(kReaders), user->kind()) !=
         std::end(kReaders);
}

// The keys of `dict`, made by a prim::DictConstruct in `graph`'s top block,
// as the graph's end sees them; nullopt when they are not all literals in
// straight-line code there.
std::optional<std::vector<std::string>> KeysAtReturn(
    const torch::jit::Graph& graph, const Value* dict) {
  const Node* construct = dict->node();
  if (construct->kind() != c10::prim::DictConstruct ||
      construct->owningBlock() != graph.block()) {
    return std::nullopt;
  }
  std::vector<std::string> keys;
  for (size_t i = 0; i < construct->inputs().size(); i += 2) {
    const std::optional<std::string> key =
        ConstantString(construct->inputs()[i]);
    if (!key) return std::nullopt;
    AddKey(*key, &keys);
  }
  for (const torch::jit::Use& use : dict->uses()) {
    const Node* user = use.user;
    if (user == graph.return_node() || ReadsOnly(user)) continue;
    if (user->kind() != c10::aten::_set_item ||
        user->owningBlock() != graph.block() || use.offset != 0) {
      return std::nullopt;
    }
  }
  // Assignments in the order they run, which is the top block's order.
  for (const Node* node : graph.block()->nodes()) {
    if (node->kind() != c10::aten::_set_item || node->input(0) != dict) {
      continue;
    }
    const std::optional<std::string> key = ConstantString(node->input(1));
    if (!key) return std::nullopt;
    AddKey(*key, &keys);
  }
  return keys;
}

std::string KeysText(const std::vector<std::string>& keys) {
  std::string text;
  for (const std::string& key : keys) {
    text += (text.empty() ? "'" : ", '") + key + "'";
  }
  return "[" + text + "]";
}

}  // namespace

std::vector<std::string> ReadDictOutputKeys(const torch::jit::Module& module) {
  const torch::jit::Method forward = module.get_method("forward");
  const c10::TypePtr& returned =
      forward.function().getSchema().returns()[0].type();
  const auto dict_type = returned->cast<c10::DictType>();
  if (dict_type == nullptr ||
      dict_type->getKeyType()->kind() != c10::TypeKind::StringType ||
      dict_type->getValueType()->kind() != c10::TypeKind::TensorType) {
    return {};
  }
  try {
    // Inlined, a dict that a submodule's forward builds and forward passes
    // on is built in forward's own graph.
    const std::shared_ptr<torch::jit::Graph> graph = forward.graph()->copy();
    torch::jit::Inline(*graph);
    if (graph->outputs().size() != 1) return {};
    return KeysAtReturn(*graph, graph->outputs()[0])
        .value_or(std::vector<std::string>());
  } catch (const std::exception&) {
    // A graph libtorch cannot inline has keys the engine cannot read.
    return {};
  }
}

Status CheckDictOutputKeys(const std::string& file_name,
                           const c10::IValue& result,
                           const std::vector<std::string>& keys) {
  if (!result.isGenericDict()) {
    return Failure("model " + file_name + " returned " + result.tagKind() +
                   ", where its forward returns a dict with keys " +
                   KeysText(keys));
  }
  std::vector<std::string> given;
  bool all_strings = true;
  for (const auto& entry : result.toGenericDict()) {
    all_strings &= entry.key().isString();
    given.push_back(all_strings ? entry.key().toStringRef() : "?");
  }
  if (all_strings && given == keys) return Status();
  return Failure("model " + file_name + " returned a dict with keys " +
                 KeysText(given) + ", where its forward's code gives " +
                 KeysText(keys) + ", the names its outputs are known by");
}

}  // namespace inference
}  // namespace quarvel
