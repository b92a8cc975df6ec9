// NumPy .npy files (format versions 1.0, 2.0 and 3.0) as protocol tensors.
//
// Supported: little-endian (or single-byte) bool, int8..int64, uint8..uint64,
// float16, float32 and float64 arrays in C order. Refused with a message that
// says why: big-endian, Fortran-order (rank >= 2), object, string, complex and
// structured arrays, and files whose data does not match their header.
#ifndef QUARVEL_TOOLS_COMMON_NPY_H_
#define QUARVEL_TOOLS_COMMON_NPY_H_

#include <string>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "qv_service.pb.h"

namespace quarvel {
namespace tools {

// Parses the bytes of a .npy file. Takes the bytes by value so that the data
// moves into the tensor without a second copy.
absl::StatusOr<qv_serving::Tensor> ParseNpy(std::string contents);

// The header numpy.save writes for this tensor, padded to 64 bytes; a tensor
// written as header + data is byte-identical to numpy's own file.
absl::StatusOr<std::string> EncodeNpyHeader(const qv_serving::Tensor& tensor);

// Errors from these two name the file.
absl::StatusOr<qv_serving::Tensor> ReadNpyFile(const std::string& path);
absl::Status WriteNpyFile(const std::string& path,
                          const qv_serving::Tensor& tensor);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_COMMON_NPY_H_
