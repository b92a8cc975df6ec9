/*
 * Turns what is known of one loaded model into metadata. IdentityFromPath works on the path string
 * alone, without touching the file system, while MetadataBody builds a JSON object from the
 * signature or, without one, from forward's schema. Neither keeps state.
 */
#include "http/model_metadata.h"

#include <nlohmann/json.hpp>

#include "model/model_description.h"

namespace quarvel {
namespace inference {
namespace {

using Json = nlohmann::json;

Json TensorsJson(const std::vector<TensorSpec>& specs) {
  Json tensors = Json::array();
  for (const TensorSpec& spec : specs) {
    tensors.push_back({{"name", spec.name},
                       {"datatype", V2DatatypeName(spec.type->data_type)},
                       {"shape", spec.shape}});
  }
  return tensors;
}

}  // namespace

ModelIdentity IdentityFromPath(const std::string& file_name) {
  ModelIdentity identity;
  const size_t slash = file_name.rfind('/');
  if (slash == std::string::npos) {
    identity.name = file_name;
    return identity;
  }
  identity.name = file_name.substr(slash + 1);
  // Steps back over repeated slashes to the version's last character. In "models/resnet/3//resnet"
  // slash is 16, end 14 and start 13, so one character from index 14 is taken: "3".
  const size_t end = file_name.find_last_not_of('/', slash);
  if (end == std::string::npos) return identity;
  const size_t start = file_name.rfind('/', end);
  identity.version =
      file_name.substr(start == std::string::npos ? 0 : start + 1,
                       start == std::string::npos ? end + 1 : end - start);
  return identity;
}

Json MetadataBody(const ForwardSchema& forward,
                  const ModelSignature* signature) {
  Json body = {{"platform", kTorchScriptPlatform}};
  if (signature != nullptr) {
    body["inputs"] = TensorsJson(signature->inputs);
    body["outputs"] = TensorsJson(signature->outputs);
    return body;
  }
  // Assigned before the loop so that a forward without arguments gives [] and not a missing key.
  body["inputs"] = Json::array();
  for (const std::string& name : forward.input_names) {
    body["inputs"].push_back({{"name", name}});
  }
  body["outputs"] = Json::array();
  // An absent output_count stops the loop before it is dereferenced and leaves "outputs" an empty
  // array.
  for (size_t i = 0; forward.output_count && i < *forward.output_count; ++i) {
    body["outputs"].push_back({{"name", UnnamedOutputName(i)}});
  }
  return body;
}

const char* V2DatatypeName(DataType data_type) {
  switch (data_type) {
    case kTypeBool:
      return "BOOL";
    case kTypeInt8:
      return "INT8";
    case kTypeInt16:
      return "INT16";
    case kTypeInt32:
      return "INT32";
    case kTypeInt64:
      return "INT64";
    case kTypeUint8:
      return "UINT8";
    case kTypeUint16:
      return "UINT16";
    case kTypeUint32:
      return "UINT32";
    case kTypeUint64:
      return "UINT64";
    case kTypeFloat16:
      return "FP16";
    case kTypeFloat32:
      return "FP32";
    case kTypeFloat64:
      return "FP64";
    // Never null, because TensorsJson builds a JSON string straight from the result.
    default:
      return "";
  }
}

}  // namespace inference
}  // namespace quarvel
