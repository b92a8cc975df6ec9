// What the tools know about the protocol's element types and tensor layout:
// names, element sizes, and whether a tensor's bytes fit its shape.
#ifndef QUARVEL_TOOLS_COMMON_DATA_TYPE_H_
#define QUARVEL_TOOLS_COMMON_DATA_TYPE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include "absl/strings/string_view.h"

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "google/protobuf/repeated_field.h"
#include "qv_service.pb.h"

namespace quarvel {
namespace tools {

using Dims = google::protobuf::RepeatedField<int64_t>;

// The NumPy-style name of a type ("float32"), or "unknown(<n>)".
std::string DataTypeName(qv_serving::DataType type);

// Bytes per element; 0 for QV_UNKNOWN and values outside the enum.
size_t ElementBytes(qv_serving::DataType type);

bool IsFloatType(qv_serving::DataType type);

// Parses a name as printed by DataTypeName ("float32", "uint8", "bool").
absl::StatusOr<qv_serving::DataType> ParseDataTypeName(absl::string_view name);

// "bool, int8, uint8, ..., float64", for error messages and help text.
std::string SupportedDataTypeNames();

// "[1, 3, 224, 224]"; "[]" for a scalar.
std::string FormatShape(const Dims& dims);

// The number of elements a shape holds; refuses negative dimensions and
// products that overflow.
absl::StatusOr<size_t> ElementCount(const Dims& dims);

// The number of data bytes the tensor's shape and type call for.
absl::StatusOr<size_t> ExpectedDataBytes(const qv_serving::Tensor& tensor);

// OK when the tensor has a known type and exactly the bytes its shape needs;
// otherwise says what was found and what was expected.
absl::Status CheckTensorLayout(const qv_serving::Tensor& tensor);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_COMMON_DATA_TYPE_H_
