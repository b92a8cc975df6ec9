// Finds where a model's forward writes its own attributes.
#ifndef QUARVEL_ENGINE_ATTRIBUTE_WRITES_H_
#define QUARVEL_ENGINE_ATTRIBUTE_WRITES_H_

#include <torch/script.h>

#include <optional>
#include <string>

namespace quarvel {
namespace inference {

// Where `module`'s forward, or a method it calls on the module or its
// submodules, assigns an attribute ("method forward sets attribute calls"),
// or where it calls a method through an interface, which may: a model with
// state of its own that a frozen copy would turn into constants. Nullopt when
// neither happens. Tensors and lists changed in place are not found here;
// freezing keeps those attributes itself.
std::optional<std::string> FindAttributeWrite(const torch::jit::Module& module);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_ATTRIBUTE_WRITES_H_
