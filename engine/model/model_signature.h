// A model's signature: the inputs and outputs it declares and the shapes to
// warm it up with, read from a JSON file inside the TorchScript archive.
// docs/models.md describes the format.
#ifndef QUARVEL_ENGINE_MODEL_SIGNATURE_H_
#define QUARVEL_ENGINE_MODEL_SIGNATURE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "model/element_types.h"
#include "qv_inference.h"

namespace quarvel {
namespace inference {

// The name of the signature inside the archive, as torch.jit.save's
// _extra_files names it; an empty file counts as none.
constexpr char kSignatureFileName[] = "quarvel_signature.json";
// Its record, below the archive's top folder, where torch.jit.save puts
// extra files.
constexpr char kSignatureRecord[] = "extra/quarvel_signature.json";

// A signature lists a few tensors; a megabyte is already far more.
constexpr size_t kMaxSignatureBytes = size_t{1} << 20;

// The one format version this engine reads.
constexpr int64_t kSignatureFormatVersion = 1;

// Shape patterns use this for a dim of any size.
constexpr int64_t kAnySize = -1;

// One declared input or output.
struct TensorSpec {
  std::string name;
  const ElementType* type = nullptr;  // never null in a parsed signature
  std::vector<int64_t> shape;         // dims of 0 or more, or kAnySize
};

// Invariants of a parsed signature: names are unique among the inputs and
// among the outputs, and each warm-up shape is concrete and fits its
// input's pattern. Constant after parsing.
struct ModelSignature {
  std::vector<TensorSpec> inputs;
  std::vector<TensorSpec> outputs;
  // One shape per input; empty when the signature writes none.
  std::vector<std::vector<int64_t>> warmup_shapes;
};

// Reads the JSON `text` as a signature. On a problem gives false and sets
// `problem` to what is wrong, where ("inputs[1].type is ..."), and what was
// expected. Never throws; refuses text over kMaxSignatureBytes and nesting
// deeper than the format uses, so hostile text costs little.
bool ParseSignature(const std::string& text, ModelSignature* signature,
                    std::string* problem);

// The protocol's name of a type ("QV_UINT8"); "type 13 (undefined)" for a
// value outside DataType.
std::string ProtocolTypeName(DataType data_type);

// "QV_UINT8 [-1, -1, -1, 3]".
std::string SpecText(const TensorSpec& spec);

// True when `shape` fits `pattern`: the same rank, and each dim equal to
// the pattern's where the pattern's is not kAnySize.
bool ShapeFits(const std::vector<int64_t>& pattern,
               const std::vector<int64_t>& shape);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_MODEL_SIGNATURE_H_
