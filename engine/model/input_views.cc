/*
 * Checks one request tensor step by step and, only when every check passes, fills in a view of its
 * bytes without copying them. The steps build on each other: the size product needs dims that are
 * not negative, and the bytes are read only once their count matches the shape. After a refusal
 * the view is unchanged.
 */
#include "model/input_views.h"

#include <cstdint>
#include <utility>

#include "engine_status.h"
#include "model/shape_text.h"

namespace quarvel {
namespace inference {

Status ViewTensorInput(const std::string& name, const InferTensorBase& tensor,
                       InputView* view) {
  const DataType data_type = tensor.data_type();
  const ElementType* type = FindElementType(data_type);
  if (type == nullptr) {
    return InputRefusal(name + " has element type " + DataTypeName(data_type) +
                        ", which the model cannot take; expected one of " +
                        ElementTypeNames());
  }
  std::vector<int64_t> shape = tensor.shape();
  for (size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] < 0) {
      return InputRefusal(name + " has shape " + ShapeText(shape) + ": dim " +
                          std::to_string(i) + " is " +
                          std::to_string(shape[i]) +
                          ", expected a size of 0 or more");
    }
  }
  // The extent counts zero dims as 1: torch computes strides from the other
  // dims even when a zero dim leaves no elements, and they must not
  // overflow either.
  uint64_t extent = type->size;
  bool has_zero_dim = false;
  for (int64_t dim : shape) {
    has_zero_dim = has_zero_dim || dim == 0;
    // A float32 tensor of shape [2, 0, 3] has an extent of 4 * 2 * 1 * 3 = 24 but a byte count of
    // 0. The second test is needed because a product can fit 64 unsigned bits and still exceed
    // INT64_MAX.
    if (__builtin_mul_overflow(extent, static_cast<uint64_t>(dim > 0 ? dim : 1),
                               &extent) ||
        extent > static_cast<uint64_t>(INT64_MAX)) {
      return InputRefusal(name + " has shape " + ShapeText(shape) + " of " +
                          type->name +
                          ", whose size overflows a signed 64-bit count");
    }
  }
  const size_t byte_count = has_zero_dim ? 0 : extent;
  const size_t data_size = tensor.data_size();
  if (data_size != byte_count) {
    return InputRefusal(name + " has " + std::to_string(data_size) +
                        " bytes, expected " + std::to_string(byte_count) +
                        " for shape " + ShapeText(shape) + " of " + type->name);
  }
  const auto* bytes = static_cast<const uint8_t*>(tensor.data());
  // A null pointer is accepted for a tensor of no bytes, since there is nothing to read through
  // it.
  if (bytes == nullptr && byte_count > 0) {
    return Failure(name + " declares " + std::to_string(byte_count) +
                   " bytes but hands the engine no data");
  }
  // A C++ bool can hold only 0 or 1, so reading another byte value as one is undefined behaviour.
  if (type->data_type == kTypeBool) {
    for (size_t i = 0; i < byte_count; ++i) {
      if (bytes[i] > 1) {
        return InputRefusal(name + " is bool, but element " +
                            std::to_string(i) + " has the byte value " +
                            std::to_string(bytes[i]) + ", expected 0 or 1");
      }
    }
  }
  view->type = type;
  view->shape = std::move(shape);
  view->data = bytes;
  view->byte_count = byte_count;
  return Status();
}

}  // namespace inference
}  // namespace quarvel
