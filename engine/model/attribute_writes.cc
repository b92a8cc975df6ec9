/*
 * Walks the TorchScript graph of forward, and of the methods reachable from it, looking for a node
 * that sets an attribute. The search stops at the first hit, whose description is passed up
 * unchanged through the recursion. The visited set, shared by the whole walk, keeps each method
 * from being searched twice.
 */
#include "model/attribute_writes.h"

#include <torch/csrc/jit/api/function_impl.h>
#include <torch/csrc/jit/ir/ir.h>

#include <set>

namespace quarvel {
namespace inference {
namespace {

using torch::jit::Block;
using torch::jit::Function;
using torch::jit::Node;

// Searches `block` of the method `method_name`, and each method it calls
// that `visited` does not hold yet, depth first.
std::optional<std::string> SearchBlock(const Block* block,
                                       const std::string& method_name,
                                       std::set<const Function*>* visited) {
  for (const Node* node : block->nodes()) {
    if (node->kind() == c10::prim::SetAttr) {
      return "method " + method_name + " sets attribute " +
             node->s(c10::attr::name);
    }
    if (node->kind() == c10::prim::CallMethod) {
      const std::string called = node->s(c10::attr::name);
      const c10::TypePtr type = node->input(0)->type();
      const auto class_type = type->cast<c10::ClassType>();
      // Without a concrete class the called body cannot be looked up, so the call itself is
      // reported.
      if (class_type == nullptr) {
        return "method " + method_name + " calls " + called + " through " +
               type->str() + ", which may set attributes";
      }
      Function* function = class_type->findMethod(called);
      // Inserted before the descent, so methods that call each other cannot recurse forever.
      if (function != nullptr && visited->insert(function).second) {
        const std::optional<std::string> found =
            SearchBlock(torch::jit::toGraphFunction(*function).graph()->block(),
                        function->qualname().name(), visited);
        if (found) return found;
      }
    }
    // Bodies of ifs and loops are nested blocks, which nodes() does not descend into; they still
    // belong to method_name.
    for (const Block* nested : node->blocks()) {
      const std::optional<std::string> found =
          SearchBlock(nested, method_name, visited);
      if (found) return found;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> FindAttributeWrite(
    const torch::jit::Module& module) {
  const torch::jit::Method forward = module.get_method("forward");
  // Holds forward from the start, so a call back to it is not followed.
  std::set<const Function*> visited{&forward.function()};
  return SearchBlock(forward.graph()->block(), "forward", &visited);
}

}  // namespace inference
}  // namespace quarvel
