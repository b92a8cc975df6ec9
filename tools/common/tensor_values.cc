/*
 * Reads single elements out of a tensor's raw bytes, as text or as a double. Both readers switch
 * on the tensor's type, fetch the element with Load and widen float16 through HalfToFloat. Neither
 * checks the index or the data's length, so the caller must know that the bytes fit the shape and
 * that the index is below the element count.
 */
#include "tools/common/tensor_values.h"

#include <cmath>
#include <cstring>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace quarvel {
namespace tools {
namespace {

// Copies with memcpy because the data need not be aligned for T. Bytes are taken in the host's
// order; index 3 of a float32 tensor starts at byte 12.
template <typename T>
T Load(const qv_serving::Tensor& tensor, size_t index) {
  T value;
  std::memcpy(&value, tensor.data().data() + index * sizeof(T), sizeof(T));
  return value;
}

// exact_digits is 5, 9 or 17, enough for a half, float or double to read back unchanged. The float
// 0.1 prints as 0.100000001 with 9 digits and as 0.1 with 6.
std::string FormatFloat(double value, int exact_digits, FloatDigits digits) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return absl::StrFormat("%.*g", digits == FloatDigits::kExact ? exact_digits : 6,
                         value);
}

}  // namespace

float HalfToFloat(uint16_t half) {
  const uint32_t sign = (half >> 15) & 1;
  const uint32_t exponent = (half >> 10) & 0x1f;
  const uint32_t mantissa = half & 0x3ff;
  float magnitude;
  if (exponent == 0) {
    // Zero and subnormals have no implicit leading one; their unit is 2^-24.
    magnitude = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 0x1f) {
    magnitude = mantissa == 0 ? INFINITY : NAN;
  } else {
    // 0x400 restores the implicit leading one, and 25 is the bias of 15 plus 10 mantissa bits.
    // 0x3e00 has exponent 15 and mantissa 512, so 1536 * 2^-10 = 1.5.
    magnitude = std::ldexp(static_cast<float>(mantissa | 0x400), static_cast<int>(exponent) - 25);
  }
  return sign ? -magnitude : magnitude;
}

std::string FormatElement(const qv_serving::Tensor& tensor, size_t index,
                          FloatDigits digits) {
  switch (tensor.tensor_type()) {
    case qv_serving::QV_BOOL:
      // Loaded as a byte, since a C++ bool holding anything but 0 or 1 is undefined; any nonzero
      // byte counts as true.
      return Load<uint8_t>(tensor, index) != 0 ? "true" : "false";
    case qv_serving::QV_INT8:
      return absl::StrCat(Load<int8_t>(tensor, index));
    case qv_serving::QV_UINT8:
      return absl::StrCat(Load<uint8_t>(tensor, index));
    case qv_serving::QV_INT16:
      return absl::StrCat(Load<int16_t>(tensor, index));
    case qv_serving::QV_UINT16:
      return absl::StrCat(Load<uint16_t>(tensor, index));
    case qv_serving::QV_INT32:
      return absl::StrCat(Load<int32_t>(tensor, index));
    case qv_serving::QV_UINT32:
      return absl::StrCat(Load<uint32_t>(tensor, index));
    case qv_serving::QV_INT64:
      return absl::StrCat(Load<int64_t>(tensor, index));
    case qv_serving::QV_UINT64:
      return absl::StrCat(Load<uint64_t>(tensor, index));
    case qv_serving::QV_FLOAT16:
      return FormatFloat(HalfToFloat(Load<uint16_t>(tensor, index)), 5, digits);
    case qv_serving::QV_FLOAT32:
      return FormatFloat(Load<float>(tensor, index), 9, digits);
    case qv_serving::QV_FLOAT64:
      return FormatFloat(Load<double>(tensor, index), 17, digits);
    default:
      return "?";
  }
}

double ElementAsDouble(const qv_serving::Tensor& tensor, size_t index) {
  switch (tensor.tensor_type()) {
    case qv_serving::QV_BOOL:
    case qv_serving::QV_UINT8:
      return Load<uint8_t>(tensor, index);
    case qv_serving::QV_INT8:
      return Load<int8_t>(tensor, index);
    case qv_serving::QV_INT16:
      return Load<int16_t>(tensor, index);
    case qv_serving::QV_UINT16:
      return Load<uint16_t>(tensor, index);
    case qv_serving::QV_INT32:
      return Load<int32_t>(tensor, index);
    case qv_serving::QV_UINT32:
      return Load<uint32_t>(tensor, index);
    case qv_serving::QV_INT64:
      // A double is exact for integers only up to 2^53: 9007199254740993 comes back as
      // 9007199254740992. FormatElement keeps every digit.
      return static_cast<double>(Load<int64_t>(tensor, index));
    case qv_serving::QV_UINT64:
      return static_cast<double>(Load<uint64_t>(tensor, index));
    case qv_serving::QV_FLOAT16:
      return HalfToFloat(Load<uint16_t>(tensor, index));
    case qv_serving::QV_FLOAT32:
      return Load<float>(tensor, index);
    case qv_serving::QV_FLOAT64:
      return Load<double>(tensor, index);
    default:
      return NAN;
  }
}

}  // namespace tools
}  // namespace quarvel
