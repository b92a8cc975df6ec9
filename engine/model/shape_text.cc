#include "model/shape_text.h"

namespace quarvel {
namespace inference {
namespace {

// Enough dims to show any real tensor in full, few enough that a shape of
// thousands of dims leaves room in a message for what is wrong with it.
constexpr size_t kShownDims = 16;

}  // namespace

std::string ShapeText(const std::vector<int64_t>& dims) {
  std::string text = "[";
  for (size_t i = 0; i < dims.size() && i < kShownDims; ++i) {
    if (i > 0) text += ", ";
    text += std::to_string(dims[i]);
  }
  if (dims.size() > kShownDims) {
    text += ", ... " + std::to_string(dims.size() - kShownDims) + " more, " +
            std::to_string(dims.size()) + " dims in all";
  }
  return text + "]";
}

}  // namespace inference
}  // namespace quarvel
