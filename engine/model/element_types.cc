/*
 * One constant table ties each request element type to its torch scalar type, byte size and name,
 * and both lookups scan it in order. The pointers they give refer to that table, so they stay
 * valid for the whole run and must not be freed. A type without a row gives null.
 */
#include "model/element_types.h"

namespace quarvel {
namespace inference {
namespace {

constexpr ElementType kElementTypes[] = {
    {kTypeBool, c10::ScalarType::Bool, 1, "bool"},
    {kTypeInt8, c10::ScalarType::Char, 1, "int8"},
    {kTypeInt16, c10::ScalarType::Short, 2, "int16"},
    {kTypeInt32, c10::ScalarType::Int, 4, "int32"},
    {kTypeInt64, c10::ScalarType::Long, 8, "int64"},
    {kTypeUint8, c10::ScalarType::Byte, 1, "uint8"},
    {kTypeFloat16, c10::ScalarType::Half, 2, "float16"},
    {kTypeFloat32, c10::ScalarType::Float, 4, "float32"},
    {kTypeFloat64, c10::ScalarType::Double, 8, "float64"},
};

}  // namespace

const ElementType* FindElementType(DataType data_type) {
  for (const ElementType& type : kElementTypes) {
    if (type.data_type == data_type) return &type;
  }
  return nullptr;
}

const ElementType* FindElementType(c10::ScalarType scalar_type) {
  for (const ElementType& type : kElementTypes) {
    if (type.scalar_type == scalar_type) return &type;
  }
  return nullptr;
}

std::string DataTypeName(DataType data_type) {
  if (const ElementType* type = FindElementType(data_type)) return type->name;
  // Reached only for values without a table row: uint16 has none but still gets its name, while a
  // value such as 99 gives "99 (undefined)".
  switch (data_type) {
    case kTypeUnknown:
      return "unknown";
    case kTypeUint16:
      return "uint16";
    case kTypeUint32:
      return "uint32";
    case kTypeUint64:
      return "uint64";
    default:
      return std::to_string(static_cast<int32_t>(data_type)) + " (undefined)";
  }
}

std::string ElementTypeNames() {
  std::string names;
  for (const ElementType& type : kElementTypes) {
    if (!names.empty()) names += ", ";
    names += type.name;
  }
  return names;
}

}  // namespace inference
}  // namespace quarvel
