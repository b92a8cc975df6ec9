// Synthetic input tensors for the load generator: a shape such as "1x3x224"
// and an element type, filled with seeded random values, in a range if
// given.
#ifndef QUARVEL_TOOLS_BENCH_SYNTHETIC_INPUT_H_
#define QUARVEL_TOOLS_BENCH_SYNTHETIC_INPUT_H_

#include <cstdint>
#include <optional>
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

// Where random values fall: [low, high] for integers and bool, [low, high)
// for floats. An embedding's indexes, say, must stay below its size.
struct ValueRange {
  double low = 0;
  double high = 0;
};

// "0:999" -> {0, 999}; refuses anything but two numbers with low <= high.
absl::StatusOr<ValueRange> ParseValueRange(const std::string& text);

// A tensor of that shape and type; refuses one over the protocol's 2 GiB
// message limit, and a range that `type` cannot hold (an integer type
// takes whole numbers within its limits; bool 0 and 1) or that is empty
// for a float type.
absl::StatusOr<qv_serving::Tensor> MakeSyntheticTensor(
    const std::vector<int64_t>& shape, qv_serving::DataType type, Fill fill,
    uint64_t seed, const std::optional<ValueRange>& range = std::nullopt);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_BENCH_SYNTHETIC_INPUT_H_
