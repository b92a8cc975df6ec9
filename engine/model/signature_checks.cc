/*
 * Compares a signed model's inputs and outputs with its signature and words the message when they
 * differ. A bad input is answered with InputRefusal, a bad output with Failure, since there the
 * model broke its own signature. RunForward checks the output count first, because it then indexes
 * the specs by output position.
 */
#include "model/signature_checks.h"

#include "engine_status.h"
#include "model/shape_text.h"

namespace quarvel {
namespace inference {

std::string SignedInputName(size_t index, const TensorSpec& spec) {
  return "input " + std::to_string(index) + " \"" + spec.name + "\"";
}

Status CheckInput(const std::string& name, const TensorSpec& spec,
                  DataType type, const std::vector<int64_t>& shape,
                  const std::string& source) {
  if (type == spec.type->data_type && ShapeFits(spec.shape, shape)) {
    return Status();
  }
  // With a source this reads: input 0 "images" expects QV_UINT8 [-1, -1, -1, 3], got image batch
  // 0, which decodes to QV_UINT8 [2, 3].
  return InputRefusal(name + " expects " + SpecText(spec) + ", got " +
                      (source.empty() ? "" : source + ", which decodes to ") +
                      ProtocolTypeName(type) + " " + ShapeText(shape));
}

Status CheckOutputCount(const std::string& file_name,
                        const std::vector<TensorSpec>& specs, size_t count) {
  // The count is taken after flattening: a tuple of one tensor and a list of two gives 3.
  if (count == specs.size()) return Status();
  return Failure("model " + file_name + " broke its signature: it gave " +
                 std::to_string(count) + " outputs, but its signature lists " +
                 std::to_string(specs.size()));
}

Status CheckOutput(const std::string& file_name, size_t index,
                   const TensorSpec& spec, c10::ScalarType type,
                   const std::vector<int64_t>& shape) {
  const ElementType* element_type = FindElementType(type);
  // Element types are compared by address, so both pointers must refer to the same entry.
  if (element_type == spec.type && ShapeFits(spec.shape, shape)) {
    return Status();
  }
  // A null element type has no protocol name, so the message falls back to c10's.
  const std::string type_name = element_type != nullptr
                                    ? ProtocolTypeName(element_type->data_type)
                                    : std::string(c10::toString(type));
  return Failure("model " + file_name + " broke its signature: output " +
                 std::to_string(index) + " \"" + spec.name + "\" should be " +
                 SpecText(spec) + ", but it gave " + type_name + " " +
                 ShapeText(shape));
}

}  // namespace inference
}  // namespace quarvel
