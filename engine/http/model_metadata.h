// What the metadata endpoint says of one loaded model: its name and version,
// taken from the path it was loaded from, and its inputs and outputs in the
// model-metadata form of the V2 inference protocol.
#ifndef QUARVEL_ENGINE_MODEL_METADATA_H_
#define QUARVEL_ENGINE_MODEL_METADATA_H_

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "model/forward_schema.h"
#include "model/model_signature.h"

namespace quarvel {
namespace inference {

struct ModelIdentity {
  std::string name;
  std::string version;  // empty when the path has no directory component
};

// The engine sees only the path the daemon builds, model_path + "/" +
// model_name: the name is its last component, the version the last
// non-empty directory component before it ("models/resnet/3//resnet" is
// resnet, version 3). Components are taken as written ("." too).
ModelIdentity IdentityFromPath(const std::string& file_name);

// The metadata's "inputs" and "outputs" (and "platform"), without "name"
// and "versions", which the index adds. With a signature, each tensor has
// its name, V2 datatype and shape; without one, inputs carry forward's
// argument names only, and outputs are listed, as output_0, output_1, ...
// and without datatype or shape, only when forward's return type fixes
// their number.
nlohmann::json MetadataBody(const ForwardSchema& forward,
                            const ModelSignature* signature);

// The V2 datatype name ("FP32") of a type a signature can hold.
const char* V2DatatypeName(DataType data_type);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_MODEL_METADATA_H_
