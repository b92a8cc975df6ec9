// Reading single elements out of a tensor's raw little-endian bytes, for
// display. Callers check the layout first (CheckTensorLayout): these functions
// assume index < element count and a known type.
#ifndef QUARVEL_TOOLS_COMMON_TENSOR_VALUES_H_
#define QUARVEL_TOOLS_COMMON_TENSOR_VALUES_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "qv_service.pb.h"

namespace quarvel {
namespace tools {

enum class FloatDigits {
  kReadable,  // 6 significant digits
  kExact,     // enough digits to read back the same value
};

// The element as text: "true"/"false", an integer, or a float ("nan", "inf"
// and "-inf" for the non-finite ones).
std::string FormatElement(const qv_serving::Tensor& tensor, size_t index,
                          FloatDigits digits);

// The element converted to double (exact for all but the widest integers).
double ElementAsDouble(const qv_serving::Tensor& tensor, size_t index);

// IEEE 754 binary16 to float, subnormals and non-finite values included.
float HalfToFloat(uint16_t half);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_COMMON_TENSOR_VALUES_H_
