// Compares the outputs of a model variant with the plain model's.
#ifndef QUARVEL_ENGINE_OUTPUT_MATCH_H_
#define QUARVEL_ENGINE_OUTPUT_MATCH_H_

#include <ATen/core/Tensor.h>

#include <string>
#include <vector>

namespace quarvel {
namespace inference {

// How far a variant's float output may move from the plain model's, as a
// share of the largest magnitude in the plain output. Folding batch norm
// into convolutions and oneDNN's kernels move a ResNet-18's outputs by
// under 1e-6 of it; a variant that changes what the model computes moves
// them by far more.
inline constexpr double kOutputTolerance = 1e-5;

// Whether `actual` matches `expected`: as many tensors, each of the same
// type and shape; integer and bool tensors equal; floating and complex ones
// with NaN in the same places, the same infinities, and every other element
// within `tolerance` of the largest finite magnitude in the expected tensor.
// When it does not, `difference` says where and how; when it does,
// `largest_share` (may be null) receives the largest move of any float
// output, as a share of that magnitude.
bool OutputsMatch(const std::vector<at::Tensor>& expected,
                  const std::vector<at::Tensor>& actual, double tolerance,
                  std::string* difference, double* largest_share);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_OUTPUT_MATCH_H_
