// The standard protocol's datatype names and the engine's element types.
#ifndef QUARVEL_SERVING_CORE_OPEN_INFERENCE_DATATYPES_H_
#define QUARVEL_SERVING_CORE_OPEN_INFERENCE_DATATYPES_H_

#include <cstddef>
#include <string>

#include "qv_inference.h"

namespace quarvel {
namespace serving {

inline constexpr char kBytesDatatype[] = "BYTES";

// The engine type of a datatype name ("FP32"); kTypeUnknown for BYTES and
// for any name outside the protocol's list.
inference::DataType EngineTypeOfDatatype(const std::string& datatype);

// The datatype name of an engine type; empty for kTypeUnknown and values
// outside the enumeration.
const char* DatatypeOfEngineType(inference::DataType type);

// Bytes per element; 0 for kTypeUnknown and values outside the enumeration.
size_t ElementBytes(inference::DataType type);

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_OPEN_INFERENCE_DATATYPES_H_
