/*
 * Decides from the declared types of a TorchScript forward alone whether the engine can serve it.
 * ReadForwardSchema checks the arguments first, then walks the return type with the recursive
 * CountTensorLeaves, which counts tensors and stops at the first leaf that is not one. Names and
 * text are stored as the checks pass, so after a refusal the result may be partly filled.
 */
#include "model/forward_schema.h"

#include <ATen/core/function_schema.h>
#include <ATen/core/jit_type.h>

namespace quarvel {
namespace inference {
namespace {

// Adds the tensors `type` gives to `count` (unset once a list or dict
// makes it vary); false, with the offending leaf in `leaf`, when a leaf is
// not a tensor.
bool CountTensorLeaves(const c10::TypePtr& type, std::optional<size_t>* count,
                       std::string* leaf) {
  switch (type->kind()) {
    case c10::TypeKind::TensorType:
      // Once unset, the count stays unset: in Tuple[List[Tensor], Tensor] the list resets it and
      // the tensor after it adds nothing.
      if (*count) ++**count;
      return true;
    case c10::TypeKind::TupleType:
      for (const c10::TypePtr& element : type->containedTypes()) {
        if (!CountTensorLeaves(element, count, leaf)) return false;
      }
      return true;
    case c10::TypeKind::ListType:
      count->reset();
      return CountTensorLeaves(
          type->expectRef<c10::ListType>().getElementType(), count, leaf);
    // Only the values are checked; the key type plays no part in the answer.
    case c10::TypeKind::DictType:
      count->reset();
      return CountTensorLeaves(type->expectRef<c10::DictType>().getValueType(),
                               count, leaf);
    case c10::TypeKind::UnionType:
      // Which alternative a call returns is known only then.
      count->reset();
      // A call may return any of the alternatives, so each of them must consist of tensors.
      for (const c10::TypePtr& alternative : type->containedTypes()) {
        if (!CountTensorLeaves(alternative, count, leaf)) return false;
      }
      return true;
    // A kind without a case above is refused at any nesting depth, as each caller passes the false
    // straight up.
    default:
      *leaf = type->annotation_str();
      return false;
  }
}

}  // namespace

bool ReadForwardSchema(const c10::FunctionSchema& schema,
                       ForwardSchema* forward, std::string* problem) {
  const std::vector<c10::Argument>& arguments = schema.arguments();
  std::string text = "forward(";
  // arguments[0] is self.
  for (size_t i = 1; i < arguments.size(); ++i) {
    const c10::Argument& argument = arguments[i];
    if (argument.type()->kind() != c10::TypeKind::TensorType ||
        argument.kwarg_only()) {
      *problem = "argument '" + argument.name() + "' of its forward is " +
                 (argument.kwarg_only() ? "keyword-only " : "") +
                 argument.type()->str() +
                 ", but the engine passes only tensors, in order";
      return false;
    }
    forward->input_names.push_back(argument.name());
    text += (i > 1 ? ", " : "") + argument.name() + ": " +
            argument.type()->annotation_str();
  }
  text += ")";
  if (schema.returns().size() != 1) {
    *problem = "its forward returns " +
               std::to_string(schema.returns().size()) +
               " values, where TorchScript returns one";
    return false;
  }
  const c10::TypePtr& returned = schema.returns()[0].type();
  forward->text = text + " -> " + returned->annotation_str();
  // Starts at a present 0, because unset already means that the number varies. Tuple[Tensor,
  // Tuple[Tensor, Tensor]] ends at 3.
  std::optional<size_t> count = 0;
  std::string leaf;
  if (!CountTensorLeaves(returned, &count, &leaf)) {
    *problem = "its forward returns " + returned->annotation_str() + ", and " +
               leaf +
               " is not a tensor; the engine sends only tensors, or "
               "tuples, lists and dicts of them";
    return false;
  }
  forward->output_count = count;
  return true;
}

}  // namespace inference
}  // namespace quarvel
