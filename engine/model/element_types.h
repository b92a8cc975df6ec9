// The element types a tensor can have on the way into and out of a model.
#ifndef QUARVEL_ENGINE_ELEMENT_TYPES_H_
#define QUARVEL_ENGINE_ELEMENT_TYPES_H_

#include <c10/core/ScalarType.h>

#include <cstddef>
#include <string>

#include "qv_inference.h"

namespace quarvel {
namespace inference {

// One element type that both the request's types and torch's know.
struct ElementType {
  DataType data_type;
  c10::ScalarType scalar_type;
  size_t size;  // bytes per element
  const char* name;
};

// Null for the types torch has no equivalent of (unknown, uint16, uint32,
// uint64) and for values outside DataType.
const ElementType* FindElementType(DataType data_type);
// Null for torch types the request's types cannot carry (bfloat16, complex,
// quantised types).
const ElementType* FindElementType(c10::ScalarType scalar_type);

// The name of any DataType value, including those without an ElementType.
std::string DataTypeName(DataType data_type);
// "bool, int8, ..., float64": the names of every ElementType.
std::string ElementTypeNames();

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_ELEMENT_TYPES_H_
