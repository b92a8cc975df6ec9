/*
 * Describes the tensor element types in one table and computes from it how many bytes a tensor
 * must hold. The size checks build on each other: ElementCount multiplies the dimensions,
 * ExpectedDataBytes scales by the element size, and CheckTensorLayout compares the result with the
 * actual data. Failures come back as a status whose message names the shape or type.
 */
#include "tools/common/data_type.h"

#include <array>
#include <limits>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"

namespace quarvel {
namespace tools {
namespace {

struct TypeEntry {
  qv_serving::DataType type;
  const char* name;
  size_t bytes;
};

// Names, sizes and parsing all read this table, and its order is the order in which
// SupportedDataTypeNames lists the types. A new type needs a row and a higher array size; a size
// above the number of rows would leave entries with a null name.
constexpr std::array<TypeEntry, 12> kTypes = {{
    {qv_serving::QV_BOOL, "bool", 1},
    {qv_serving::QV_INT8, "int8", 1},
    {qv_serving::QV_UINT8, "uint8", 1},
    {qv_serving::QV_INT16, "int16", 2},
    {qv_serving::QV_UINT16, "uint16", 2},
    {qv_serving::QV_INT32, "int32", 4},
    {qv_serving::QV_UINT32, "uint32", 4},
    {qv_serving::QV_INT64, "int64", 8},
    {qv_serving::QV_UINT64, "uint64", 8},
    {qv_serving::QV_FLOAT16, "float16", 2},
    {qv_serving::QV_FLOAT32, "float32", 4},
    {qv_serving::QV_FLOAT64, "float64", 8},
}};

const TypeEntry* FindEntry(qv_serving::DataType type) {
  for (const TypeEntry& entry : kTypes) {
    if (entry.type == type) return &entry;
  }
  return nullptr;
}

}  // namespace

// A number without a row is still printable: 99 would give `unknown(99)`, so error messages can
// name any type received.
std::string DataTypeName(qv_serving::DataType type) {
  const TypeEntry* entry = FindEntry(type);
  if (entry == nullptr) return absl::StrCat("unknown(", static_cast<int>(type), ")");
  return entry->name;
}

// Zero stands for a type without a row, and ExpectedDataBytes relies on that to refuse it.
size_t ElementBytes(qv_serving::DataType type) {
  const TypeEntry* entry = FindEntry(type);
  return entry == nullptr ? 0 : entry->bytes;
}

bool IsFloatType(qv_serving::DataType type) {
  return type == qv_serving::QV_FLOAT16 || type == qv_serving::QV_FLOAT32 ||
         type == qv_serving::QV_FLOAT64;
}

// The match is exact, including case: `float32` is found, `Float32` is not.
absl::StatusOr<qv_serving::DataType> ParseDataTypeName(absl::string_view name) {
  for (const TypeEntry& entry : kTypes) {
    if (name == entry.name) return entry.type;
  }
  return absl::InvalidArgumentError(absl::StrCat(
      "unknown element type '", name, "'; expected one of ",
      SupportedDataTypeNames()));
}

std::string SupportedDataTypeNames() {
  return absl::StrJoin(kTypes, ", ", [](std::string* out, const TypeEntry& e) {
    out->append(e.name);
  });
}

std::string FormatShape(const Dims& dims) {
  return absl::StrCat("[", absl::StrJoin(dims, ", "), "]");
}

// The product starts at 1, so an empty shape, a scalar, counts one element; [2, 3, 4] gives 24,
// and any zero dimension gives 0 unless a dimension is refused.
absl::StatusOr<size_t> ElementCount(const Dims& dims) {
  size_t count = 1;
  for (int64_t dim : dims) {
    if (dim < 0) {
      return absl::InvalidArgumentError(absl::StrCat(
          "shape ", FormatShape(dims), " has a negative dimension"));
    }
    const auto udim = static_cast<size_t>(dim);
    // Tests for overflow by division before multiplying, since an unsigned product would wrap
    // silently to a small count. The zero test comes first to avoid dividing by zero.
    if (udim != 0 && count > std::numeric_limits<size_t>::max() / udim) {
      return absl::InvalidArgumentError(
          absl::StrCat("shape ", FormatShape(dims), " is too large"));
    }
    count *= udim;
  }
  return count;
}

absl::StatusOr<size_t> ExpectedDataBytes(const qv_serving::Tensor& tensor) {
  const size_t element_bytes = ElementBytes(tensor.tensor_type());
  if (element_bytes == 0) {
    return absl::InvalidArgumentError(absl::StrCat(
        "element type ", DataTypeName(tensor.tensor_type()),
        " is not one of ", SupportedDataTypeNames()));
  }
  absl::StatusOr<size_t> count = ElementCount(tensor.tensor_shape().dims());
  if (!count.ok()) return count.status();
  // A count that fits can still overflow once scaled to bytes, so the multiplication needs its own
  // test.
  if (*count > std::numeric_limits<size_t>::max() / element_bytes) {
    return absl::InvalidArgumentError(absl::StrCat(
        "shape ", FormatShape(tensor.tensor_shape().dims()), " is too large"));
  }
  return *count * element_bytes;
}

absl::Status CheckTensorLayout(const qv_serving::Tensor& tensor) {
  absl::StatusOr<size_t> expected = ExpectedDataBytes(tensor);
  if (!expected.ok()) return expected.status();
  // The size must match exactly, so extra bytes are refused like missing ones: [2, 3] of float32
  // needs 6 * 4 = 24 bytes.
  if (tensor.data().size() != *expected) {
    return absl::InvalidArgumentError(absl::StrCat(
        "data is ", tensor.data().size(), " bytes but shape ",
        FormatShape(tensor.tensor_shape().dims()), " of ",
        DataTypeName(tensor.tensor_type()), " needs ", *expected, " bytes"));
  }
  return absl::OkStatus();
}

}  // namespace tools
}  // namespace quarvel
