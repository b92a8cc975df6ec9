/*
 * Turns command-line text into a tensor of seeded random or zero data. ParseShape and
 * ParseValueRange read the text, and MakeSyntheticTensor takes their results, settles the range,
 * size and zeroed buffer in that order, then hands the buffer to FillRandom. The fill helpers
 * write by index into the tensor's data string without bounds checks, so they depend on the buffer
 * having been sized first. Bad input comes back as a status with a message for the user.
 */
#include "tools/bench/synthetic_input.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_split.h"
#include "tools/common/channel.h"
#include "tools/common/data_type.h"

namespace quarvel {
namespace tools {
namespace {

// Nearest binary16 to a float (truncating the mantissa is close enough for
// synthetic data).
uint16_t FloatToHalf(float value) {
  // Moves the exponent from a bias of 127 to 15 and keeps the top 10 mantissa bits. For -0.5f,
  // 0xbf000000, the sign is 0x8000 and the exponent 126 - 127 + 15 = 14, which gives 0xb800.
  // Magnitudes below 2^-14 lose their value but keep their sign, and NaN takes the infinity
  // branch.
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  const uint32_t sign = (bits >> 16) & 0x8000;
  const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
  if (exponent <= 0) return static_cast<uint16_t>(sign);  // tiny: signed zero
  if (exponent >= 31) return static_cast<uint16_t>(sign | 0x7c00);  // huge: infinity
  return static_cast<uint16_t>(sign | (exponent << 10) | ((bits >> 13) & 0x3ff));
}

template <typename T>
void Store(std::string& data, size_t index, T value) {
  // The string's buffer need not be aligned for T, hence memcpy. The caller must have sized data
  // to at least (index + 1) * sizeof(T) bytes.
  std::memcpy(data.data() + index * sizeof(T), &value, sizeof(T));
}

template <typename T>
void FillIntegers(std::string& data, size_t count, std::mt19937_64& engine,
                  const ValueRange& range) {
  // Both bounds are inclusive, so 5:5 is valid and fills the tensor with fives.
  std::uniform_int_distribution<int64_t> values(static_cast<int64_t>(range.low),
                                                static_cast<int64_t>(range.high));
  for (size_t i = 0; i < count; ++i) Store<T>(data, i, static_cast<T>(values(engine)));
}

// Integers and bool in [low, high]; a range validated by CheckRange.
void FillIntegersInRange(qv_serving::Tensor& tensor, size_t count, std::mt19937_64& engine,
                         const ValueRange& range) {
  std::string& data = *tensor.mutable_data();
  switch (tensor.tensor_type()) {
    case qv_serving::QV_BOOL:
    case qv_serving::QV_UINT8: FillIntegers<uint8_t>(data, count, engine, range); break;
    case qv_serving::QV_INT8: FillIntegers<int8_t>(data, count, engine, range); break;
    case qv_serving::QV_INT16: FillIntegers<int16_t>(data, count, engine, range); break;
    case qv_serving::QV_UINT16: FillIntegers<uint16_t>(data, count, engine, range); break;
    case qv_serving::QV_INT32: FillIntegers<int32_t>(data, count, engine, range); break;
    case qv_serving::QV_UINT32: FillIntegers<uint32_t>(data, count, engine, range); break;
    case qv_serving::QV_UINT64: FillIntegers<uint64_t>(data, count, engine, range); break;
    // A type without its own case is written as 8-byte elements. A narrower type added to the enum
    // needs a case here, or the writes would pass the end of the buffer.
    default: FillIntegers<int64_t>(data, count, engine, range); break;
  }
}

bool IsFloat(qv_serving::DataType type) {
  return type == qv_serving::QV_FLOAT16 || type == qv_serving::QV_FLOAT32 ||
         type == qv_serving::QV_FLOAT64;
}

// The values an integer type (or bool) holds, as doubles; the 64-bit ones
// are cut to what a double and uniform_int_distribution<int64_t> both carry.
ValueRange IntegerLimits(qv_serving::DataType type) {
  switch (type) {
    case qv_serving::QV_BOOL: return {0, 1};
    case qv_serving::QV_INT8: return {-128, 127};
    case qv_serving::QV_UINT8: return {0, 255};
    case qv_serving::QV_INT16: return {-32768, 32767};
    case qv_serving::QV_UINT16: return {0, 65535};
    case qv_serving::QV_INT32: return {-2147483648.0, 2147483647.0};
    case qv_serving::QV_UINT32: return {0, 4294967295.0};
    // 2^53 is the last point up to which a double holds each whole number exactly; 2^53 + 1 would
    // already round to a neighbour.
    case qv_serving::QV_UINT64: return {0, 9007199254740992.0};
    default: return {-9007199254740992.0, 9007199254740992.0};
  }
}

absl::Status CheckRange(qv_serving::DataType type, const ValueRange& range) {
  const std::string text = absl::StrCat(range.low, ":", range.high);
  if (IsFloat(type)) {
    // The upper bound is excluded for floats, so 0:0 passes ParseValueRange but is refused here.
    if (range.low < range.high) return absl::OkStatus();
    return absl::InvalidArgumentError(absl::StrCat(
        "--range ", text, " is empty for ", DataTypeName(type), ": floats take [LOW, HIGH)"));
  }
  const ValueRange limits = IntegerLimits(type);
  // For QV_UINT8, 0:256 fails because 256 > 255, and 0.5:3 fails because floor(0.5) is 0. The
  // order of low and high is not tested for integers; ParseValueRange has already ensured it.
  if (range.low != std::floor(range.low) || range.high != std::floor(range.high) ||
      range.low < limits.low || range.high > limits.high) {
    return absl::InvalidArgumentError(absl::StrCat("--range ", text, " does not fit ",
                                                   DataTypeName(type), ": expected whole numbers from ",
                                                   limits.low, " to ", limits.high));
  }
  return absl::OkStatus();
}

void FillRandom(qv_serving::Tensor& tensor, size_t count, uint64_t seed,
                const std::optional<ValueRange>& range) {
  // The engine's sequence for a seed is fixed by the C++ standard, but the distributions'
  // algorithms are not, so values drawn through them can differ between standard libraries.
  std::mt19937_64 engine(seed);
  // Past this branch, integers and bool have no range; only the float cases draw from the
  // distribution below.
  if (range && !IsFloat(tensor.tensor_type())) {
    FillIntegersInRange(tensor, count, engine, *range);
    return;
  }
  std::uniform_real_distribution<double> unit(range ? range->low : -1.0,
                                              range ? range->high : 1.0);
  std::string& data = *tensor.mutable_data();
  switch (tensor.tensor_type()) {
    case qv_serving::QV_BOOL:
      // Masking to one bit keeps each byte 0 or 1; the raw bytes of the default case would not.
      for (size_t i = 0; i < count; ++i) Store<uint8_t>(data, i, engine() & 1);
      break;
    case qv_serving::QV_FLOAT16:
      for (size_t i = 0; i < count; ++i) {
        Store<uint16_t>(data, i, FloatToHalf(static_cast<float>(unit(engine))));
      }
      break;
    case qv_serving::QV_FLOAT32:
      for (size_t i = 0; i < count; ++i) Store<float>(data, i, static_cast<float>(unit(engine)));
      break;
    case qv_serving::QV_FLOAT64:
      for (size_t i = 0; i < count; ++i) Store<double>(data, i, unit(engine));
      break;
    default:  // integers: any bit pattern is a valid value
      // One 64-bit draw covers eight bytes whatever the element width. The last copy is cut to
      // what remains: with 10 bytes, the pass at i = 8 copies 2.
      for (size_t i = 0; i < data.size(); i += sizeof(uint64_t)) {
        const uint64_t bits = engine();
        std::memcpy(data.data() + i, &bits, std::min(sizeof(bits), data.size() - i));
      }
  }
}

}  // namespace

absl::StatusOr<std::vector<int64_t>> ParseShape(const std::string& text) {
  std::vector<int64_t> dims;
  // Splitting an empty string would yield one empty part, which the loop refuses, so the scalar
  // case has to return first.
  if (text.empty() || text == "scalar") return dims;
  for (absl::string_view part : absl::StrSplit(text, 'x')) {
    int64_t dim = 0;
    // An empty part, as in "1x" or "1xx4", fails the number parse. Zero is accepted and makes a
    // tensor with no elements.
    if (!absl::SimpleAtoi(part, &dim) || dim < 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          "bad shape '", text, "': expected sizes joined by 'x', e.g. 1x3x224x224"));
    }
    dims.push_back(dim);
  }
  return dims;
}

absl::StatusOr<ValueRange> ParseValueRange(const std::string& text) {
  const std::vector<std::string> parts = absl::StrSplit(text, ':');
  ValueRange range;
  // The size test must stay first, since it guards parts[0] and parts[1]. SimpleAtod accepts "inf"
  // and "nan", and a NaN would slip past low > high, so finiteness is tested separately.
  if (parts.size() != 2 || !absl::SimpleAtod(parts[0], &range.low) ||
      !absl::SimpleAtod(parts[1], &range.high) || !std::isfinite(range.low) ||
      !std::isfinite(range.high) || range.low > range.high) {
    return absl::InvalidArgumentError(absl::StrCat(
        "bad --range '", text, "': expected LOW:HIGH with LOW <= HIGH, e.g. 0:999"));
  }
  return range;
}

absl::StatusOr<qv_serving::Tensor> MakeSyntheticTensor(
    const std::vector<int64_t>& shape, qv_serving::DataType type, Fill fill,
    uint64_t seed, const std::optional<ValueRange>& range) {
  // A range that does not fit the type is refused even with Fill::kZeros, which never uses it.
  if (range) {
    absl::Status fits = CheckRange(type, *range);
    if (!fits.ok()) return fits;
  }
  qv_serving::Tensor tensor;
  tensor.set_tensor_type(type);
  for (int64_t dim : shape) tensor.mutable_tensor_shape()->add_dims(dim);
  absl::StatusOr<size_t> bytes = ExpectedDataBytes(tensor);
  if (!bytes.ok()) return bytes.status();
  // Checked before the buffer is allocated, so an oversized shape costs no memory.
  if (*bytes >= static_cast<size_t>(kMaxMessageBytes)) {
    return absl::InvalidArgumentError(absl::StrCat(
        "shape ", FormatShape(tensor.tensor_shape().dims()), " of ",
        DataTypeName(type), " is ", *bytes,
        " bytes; a request must stay under 2 GiB"));
  }
  // This is already the finished result for Fill::kZeros.
  tensor.mutable_data()->assign(*bytes, '\0');
  if (fill == Fill::kRandom) {
    // ElementCount's result is dereferenced unchecked, relying on ExpectedDataBytes having
    // accepted the same dims above.
    FillRandom(tensor, *ElementCount(tensor.tensor_shape().dims()), seed, range);
  }
  return tensor;
}

}  // namespace tools
}  // namespace quarvel
