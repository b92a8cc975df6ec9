// Shapes as they appear in the engine's messages.
#ifndef QUARVEL_ENGINE_SHAPE_TEXT_H_
#define QUARVEL_ENGINE_SHAPE_TEXT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace quarvel {
namespace inference {

// "[2, 3]"; "[]" for a scalar. Past 16 dims, the first 16 followed by
// ", ... 2984 more, 3000 dims in all]".
std::string ShapeText(const std::vector<int64_t>& dims);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_SHAPE_TEXT_H_
