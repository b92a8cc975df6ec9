/*
 * Walks two lists of tensors in step and stops at the first pair that disagrees, putting the
 * reason into a string. Count, element type and shape are compared before any values, because the
 * value checks need tensors of equal shape. Integer and bool tensors must be equal; floating and
 * complex ones are converted to doubles and reduced to one relative figure, which is negative when
 * NaNs or infinities disagree.
 */
#include "model/output_match.h"

#include <ATen/ATen.h>

#include <algorithm>
#include <cmath>
#include <sstream>

#include "model/shape_text.h"

namespace quarvel {
namespace inference {
namespace {

std::string ShapeOf(const at::Tensor& tensor) {
  return ShapeText(tensor.sizes().vec());
}

// Complex values are compared part by part, like pairs of reals.
at::Tensor AsRealDoubles(const at::Tensor& tensor) {
  // view_as_real refuses a tensor whose conjugation is still pending, so that is resolved first.
  return tensor.is_complex()
             ? at::view_as_real(tensor.resolve_conj()).to(at::kDouble)
             : tensor.to(at::kDouble);
}

// The share of the largest finite magnitude in `expected` by which
// `actual` moved, or a negative value with `difference` set when their
// NaNs or infinities differ.
double MovedShare(const at::Tensor& expected, const at::Tensor& actual,
                  std::string* difference) {
  const at::Tensor wanted = AsRealDoubles(expected);
  const at::Tensor got = AsRealDoubles(actual);
  const at::Tensor wanted_nan = wanted.isnan();
  if (!at::equal(wanted_nan, got.isnan())) {
    *difference = "NaN in other places";
    return -1;
  }
  const at::Tensor wanted_inf = wanted.isinf();
  // The masks are compared first, so both selections below have the same length; comparing the
  // selected values then tells +inf from -inf.
  if (!at::equal(wanted_inf, got.isinf()) ||
      !at::equal(wanted.masked_select(wanted_inf),
                 got.masked_select(wanted_inf))) {
    *difference = "infinities in other places";
    return -1;
  }
  const at::Tensor finite = wanted.isfinite();
  // max() raises on an empty selection, so a tensor without finite elements leaves here as
  // unmoved.
  if (!finite.any().item<bool>()) return 0;
  const double largest =
      wanted.masked_select(finite).abs().max().item<double>();
  // Expected [2, -4] against actual [2, -3.9996] gives 0.0004 / 4, a share of 1e-4.
  const double moved =
      (got - wanted).masked_select(finite).abs().max().item<double>();
  // Dividing 0 by 0 would give NaN, which passes every "greater than" test; a move away from all
  // zeros becomes infinite instead.
  if (largest == 0) return moved == 0 ? 0 : HUGE_VAL;
  return moved / largest;
}

}  // namespace

bool OutputsMatch(const std::vector<at::Tensor>& expected,
                  const std::vector<at::Tensor>& actual, double tolerance,
                  std::string* difference, double* largest_share) {
  if (expected.size() != actual.size()) {
    *difference = std::to_string(actual.size()) + " outputs instead of " +
                  std::to_string(expected.size());
    return false;
  }
  double largest = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    const at::Tensor& want = expected[i];
    const at::Tensor& got = actual[i];
    const std::string name = "output " + std::to_string(i);
    if (want.scalar_type() != got.scalar_type()) {
      *difference = name + " is " +
                    std::string(c10::toString(got.scalar_type())) +
                    " instead of " + c10::toString(want.scalar_type());
      return false;
    }
    if (!want.sizes().equals(got.sizes())) {
      *difference =
          name + " has shape " + ShapeOf(got) + " instead of " + ShapeOf(want);
      return false;
    }
    if (!at::isFloatingType(want.scalar_type()) &&
        !at::isComplexType(want.scalar_type())) {
      if (!at::equal(want, got)) {
        *difference = name + " holds other values";
        return false;
      }
      continue;
    }
    std::string problem;
    const double share = MovedShare(want, got, &problem);
    if (share < 0) {
      *difference = name + " has " + problem;
      return false;
    }
    if (share > tolerance) {
      std::ostringstream text;
      text.precision(3);
      text << name << " moved by " << share
           << " of its largest magnitude, over the tolerance of " << tolerance;
      *difference = text.str();
      return false;
    }
    largest = std::max(largest, share);
  }
  // Left untouched on a mismatch.
  if (largest_share != nullptr) *largest_share = largest;
  return true;
}

}  // namespace inference
}  // namespace quarvel
