/*
 * Turns a shape text and an element type into a filled protobuf tensor. ParseShape yields the
 * dimensions; MakeSyntheticTensor writes type and shape into the tensor, sizes its data from them
 * and leaves it zero or passes it to FillRandom. That order matters: the byte count is computed
 * from the tensor itself, and the random fill writes into a buffer that must already have its full
 * size.
 */
#include "tools/bench/synthetic_input.h"

#include <algorithm>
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

// Nearest binary16 to a float in [-1, 1) (truncating the mantissa is close
// enough for synthetic data).
uint16_t FloatToHalf(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof(bits));
  const uint32_t sign = (bits >> 16) & 0x8000;
  // Moves the exponent from bias 127 to bias 15. For -0.75 the sign is 0x8000, the exponent 126 -
  // 127 + 15 = 14 and the top ten mantissa bits 0x200, giving 0xBA00. Magnitudes below 2^-14
  // become signed zero. Large values are not checked for, so callers must stay in a small range,
  // as FillRandom does.
  const int exponent = static_cast<int>((bits >> 23) & 0xff) - 127 + 15;
  if (exponent <= 0) return static_cast<uint16_t>(sign);  // tiny: signed zero
  return static_cast<uint16_t>(sign | (exponent << 10) | ((bits >> 13) & 0x3ff));
}

template <typename T>
void Store(std::string& data, size_t index, T value) {
  std::memcpy(data.data() + index * sizeof(T), &value, sizeof(T));
}

void FillRandom(qv_serving::Tensor& tensor, size_t count, uint64_t seed) {
  // A fresh engine for each tensor makes its values depend on the seed alone, not on tensors
  // filled before it.
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  std::string& data = *tensor.mutable_data();
  switch (tensor.tensor_type()) {
    case qv_serving::QV_BOOL:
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
      // Each draw supplies eight bytes and the last copy is cut to what is left: 10 bytes take 8,
      // then 2.
      for (size_t i = 0; i < data.size(); i += sizeof(uint64_t)) {
        const uint64_t bits = engine();
        std::memcpy(data.data() + i, &bits, std::min(sizeof(bits), data.size() - i));
      }
  }
}

}  // namespace

absl::StatusOr<std::vector<int64_t>> ParseShape(const std::string& text) {
  std::vector<int64_t> dims;
  if (text.empty() || text == "scalar") return dims;
  for (absl::string_view part : absl::StrSplit(text, 'x')) {
    int64_t dim = 0;
    // Zero is accepted: 0x4 parses to {0, 4}.
    if (!absl::SimpleAtoi(part, &dim) || dim < 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          "bad shape '", text, "': expected sizes joined by 'x', e.g. 1x3x224x224"));
    }
    dims.push_back(dim);
  }
  return dims;
}

absl::StatusOr<qv_serving::Tensor> MakeSyntheticTensor(
    const std::vector<int64_t>& shape, qv_serving::DataType type, Fill fill,
    uint64_t seed) {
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
  tensor.mutable_data()->assign(*bytes, '\0');
  if (fill == Fill::kRandom) FillRandom(tensor, *ElementCount(tensor.tensor_shape().dims()), seed);
  return tensor;
}

}  // namespace tools
}  // namespace quarvel
