// The K largest class scores of a [C] or [N, C] floating-point output.
#ifndef QUARVEL_TOOLS_CLIENT_TOP_K_H_
#define QUARVEL_TOOLS_CLIENT_TOP_K_H_

#include <cstddef>
#include <vector>

#include "absl/status/statusor.h"
#include "qv_service.pb.h"

namespace quarvel {
namespace tools {

struct ScoredClass {
  size_t index;  // the class, i.e. the position within the row
  double value;
};

// One list per row ([C] counts as one row), largest value first; equal
// values keep the lower index first and NaN ranks below every number.
// K above C yields all C. Refuses other ranks and non-float types, and a
// tensor whose bytes do not fit its shape.
absl::StatusOr<std::vector<std::vector<ScoredClass>>> TopKPerRow(
    const qv_serving::Tensor& tensor, size_t k);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_CLIENT_TOP_K_H_
