// Synthetic input tensors for the load generator: a shape such as "1x3x224"
// and an element type, filled with seeded random values.
#ifndef QUARVEL_TOOLS_BENCH_SYNTHETIC_INPUT_H_
#define QUARVEL_TOOLS_BENCH_SYNTHETIC_INPUT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "absl/status/statusor.h"
#include "qv_service.pb.h"

namespace quarvel {
namespace tools {

// "1x4" -> {1, 4}; "" or "scalar" -> {} (one element). Refuses negative,
// non-numeric and empty dimensions.
absl::StatusOr<std::vector<int64_t>> ParseShape(const std::string& text);

enum class Fill {
  kRandom,  // uniform in [-1, 1) for floats, over the whole range for integers
  kZeros,
};

// A tensor of that shape and type; refuses one over the protocol's 2 GiB
// message limit.
absl::StatusOr<qv_serving::Tensor> MakeSyntheticTensor(
    const std::vector<int64_t>& shape, qv_serving::DataType type, Fill fill,
    uint64_t seed);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_BENCH_SYNTHETIC_INPUT_H_
