// What the engine tells its caller of a loaded model's inputs and outputs,
// the names it goes by among them.
#ifndef QUARVEL_ENGINE_MODEL_DESCRIPTION_H_
#define QUARVEL_ENGINE_MODEL_DESCRIPTION_H_

#include "model/forward_schema.h"
#include "model/model_signature.h"
#include "qv_inference.h"

namespace quarvel {
namespace inference {

// The platform every model this engine loads runs on.
inline constexpr char kTorchScriptPlatform[] = "pytorch_torchscript";

// With a signature, its inputs and outputs with names, types and shape
// patterns. Without one, forward's argument names for the inputs, with no
// type or shape; for the outputs, the keys of the dict forward returns when
// its code fixes them, else output_0, output_1, ... when forward's return
// type fixes their number (no outputs otherwise).
ModelDescription DescribeTorchModel(const ForwardSchema& forward,
                                    const ModelSignature* signature);

// "output_<index>", the name of an output the model does not name.
std::string UnnamedOutputName(size_t index);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_MODEL_DESCRIPTION_H_
