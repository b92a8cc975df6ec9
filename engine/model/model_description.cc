/*
 * Builds the report of a loaded model's inputs and outputs for the engine's caller. A signature,
 * when given, is the sole source: Described copies its names, types and shape patterns. Without
 * one, the names come from what forward declares, and type and shape keep their defaults.
 */
#include "model/model_description.h"

#include <string>
#include <vector>

namespace quarvel {
namespace inference {
namespace {

std::vector<TensorDescription> Described(const std::vector<TensorSpec>& specs) {
  std::vector<TensorDescription> tensors;
  tensors.reserve(specs.size());
  for (const TensorSpec& spec : specs) {
    TensorDescription tensor;
    tensor.name = spec.name;
    tensor.data_type = spec.type->data_type;
    tensor.shape = spec.shape;
    // Set here alone, so a tensor described from forward's schema can be told from one with a
    // declared shape, even an empty one.
    tensor.shape_known = true;
    tensors.push_back(std::move(tensor));
  }
  return tensors;
}

}  // namespace

ModelDescription DescribeTorchModel(const ForwardSchema& forward,
                                    const ModelSignature* signature) {
  ModelDescription description;
  description.platform = kTorchScriptPlatform;
  if (signature != nullptr) {
    description.inputs = Described(signature->inputs);
    description.outputs = Described(signature->outputs);
    return description;
  }
  for (const std::string& name : forward.input_names) {
    TensorDescription input;
    input.name = name;
    description.inputs.push_back(std::move(input));
  }
  // The optional is tested before it is read, so an unknown count gives no outputs. A count of 2
  // with no names gives output_0 and output_1.
  for (size_t i = 0; forward.output_count && i < *forward.output_count; ++i) {
    TensorDescription output;
    output.name = i < forward.output_names.size() ? forward.output_names[i]
                                                  : UnnamedOutputName(i);
    description.outputs.push_back(std::move(output));
  }
  return description;
}

std::string UnnamedOutputName(size_t index) {
  return "output_" + std::to_string(index);
}

}  // namespace inference
}  // namespace quarvel
