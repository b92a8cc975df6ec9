/*
 * Translates between datatype names, engine types and element sizes by searching one constant
 * table, so the lookups cannot disagree. A value without a row gets a neutral answer instead of an
 * error: kTypeUnknown, an empty name or zero bytes.
 */
#include "serving/core/open_inference/datatypes.h"

#include <array>

namespace quarvel {
namespace serving {
namespace {

struct Datatype {
  inference::DataType type;
  const char* name;
  size_t bytes;
};

// Every engine type but kTypeUnknown, once.
constexpr std::array<Datatype, 12> kDatatypes = {{
    {inference::kTypeBool, "BOOL", 1},
    {inference::kTypeUint8, "UINT8", 1},
    {inference::kTypeUint16, "UINT16", 2},
    {inference::kTypeUint32, "UINT32", 4},
    {inference::kTypeUint64, "UINT64", 8},
    {inference::kTypeInt8, "INT8", 1},
    {inference::kTypeInt16, "INT16", 2},
    {inference::kTypeInt32, "INT32", 4},
    {inference::kTypeInt64, "INT64", 8},
    {inference::kTypeFloat16, "FP16", 2},
    {inference::kTypeFloat32, "FP32", 4},
    {inference::kTypeFloat64, "FP64", 8},
}};

const Datatype* Find(inference::DataType type) {
  for (const Datatype& datatype : kDatatypes) {
    if (datatype.type == type) return &datatype;
  }
  return nullptr;
}

}  // namespace

inference::DataType EngineTypeOfDatatype(const std::string& datatype) {
  for (const Datatype& candidate : kDatatypes) {
    // The match is exact, case included: "FP32" finds its row, "fp32" does not.
    if (datatype == candidate.name) return candidate.type;
  }
  return inference::kTypeUnknown;
}

const char* DatatypeOfEngineType(inference::DataType type) {
  const Datatype* datatype = Find(type);
  // Empty rather than null on a miss, because callers build a std::string straight from the
  // result.
  return datatype != nullptr ? datatype->name : "";
}

size_t ElementBytes(inference::DataType type) {
  const Datatype* datatype = Find(type);
  return datatype != nullptr ? datatype->bytes : 0;
}

}  // namespace serving
}  // namespace quarvel
