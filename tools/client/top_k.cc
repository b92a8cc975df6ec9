/*
 * Ranks the scores of each row by copying the row into a scratch list with its class indexes, then
 * sorting only as far as needed. Type, rank and layout are checked first, so the element reads
 * stay in bounds.
 */
#include "tools/client/top_k.h"

#include <algorithm>
#include <cmath>

#include "absl/strings/str_cat.h"
#include "tools/common/data_type.h"
#include "tools/common/tensor_values.h"

namespace quarvel {
namespace tools {

absl::StatusOr<std::vector<std::vector<ScoredClass>>> TopKPerRow(
    const qv_serving::Tensor& tensor, size_t k) {
  const Dims& dims = tensor.tensor_shape().dims();
  if (!IsFloatType(tensor.tensor_type()) || dims.size() < 1 || dims.size() > 2) {
    return absl::InvalidArgumentError(absl::StrCat(
        "top-K needs a [C] or [N, C] float output, not ",
        DataTypeName(tensor.tensor_type()), " ", FormatShape(dims)));
  }
  absl::Status layout = CheckTensorLayout(tensor);
  if (!layout.ok()) return layout;
  const size_t rows = dims.size() == 2 ? static_cast<size_t>(dims[0]) : 1;
  const size_t classes = static_cast<size_t>(dims[dims.size() - 1]);
  // Keeps the end of the sorted range inside the row when k is larger than C.
  const size_t keep = std::min(k, classes);

  std::vector<std::vector<ScoredClass>> result(rows);
  std::vector<ScoredClass> row_values(classes);
  for (size_t row = 0; row < rows; ++row) {
    for (size_t c = 0; c < classes; ++c) {
      // Elements are stored row by row: in a [2, 3] output, class 2 of row 1 is element 1 * 3 + 2
      // = 5.
      row_values[c] = {c, ElementAsDouble(tensor, row * classes + c)};
    }
    std::partial_sort(row_values.begin(), row_values.begin() + keep,
                      row_values.end(),
                      [](const ScoredClass& a, const ScoredClass& b) {
                        const bool a_nan = std::isnan(a.value);
                        const bool b_nan = std::isnan(b.value);
                        // NaN needs its own rule, because plain comparisons with it would break
                        // the consistent ordering that partial_sort requires. Scores 0.2, NaN,
                        // 0.9, 0.9 with k = 3 give classes 2, 3, 0.
                        if (a_nan != b_nan) return b_nan;
                        if (!a_nan && a.value != b.value) return a.value > b.value;
                        return a.index < b.index;
                      });
    result[row].assign(row_values.begin(), row_values.begin() + keep);
  }
  return result;
}

}  // namespace tools
}  // namespace quarvel
