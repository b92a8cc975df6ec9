/*
 * Turns a signature's JSON text into a ModelSignature, or into one sentence saying what is wrong
 * and where. ParseSignature bounds the text's size and nesting, parses it and hands the root to
 * ReadSignature, which works down through ReadTensors, ReadType and ReadShape. These helpers pass
 * a path such as "inputs[1].type" along and report a problem by throwing through Refuse, so none
 * of them returns a half-checked value. Inputs are read before the warm-up shapes, which are
 * checked against them.
 */
#include "model/model_signature.h"

#include <cstddef>
#include <exception>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>

#include "model/shape_text.h"

namespace quarvel {
namespace inference {
namespace {

using Json = nlohmann::json;

// The format nests four levels deep (object, list of tensors, tensor,
// shape); the slack lets a parse error name the real problem first.
constexpr int kMaxDepth = 8;
// No model takes tensors of more dims; a longer list is a mistake.
constexpr size_t kMaxRank = 32;

// CheckKeys refuses keys outside this list, while Member demands the required ones. warmup_shapes
// is listed but may be absent.
constexpr const char* kTopLevelKeys[] = {"format_version", "inputs", "outputs",
                                         "warmup_shapes"};
constexpr const char* kTensorKeys[] = {"name", "type", "shape"};

// The protocol's DataType names, indexed by the engine's DataType value.
constexpr const char* kProtocolNames[] = {
    "QV_UNKNOWN", "QV_BOOL",    "QV_INT8",   "QV_INT16",  "QV_INT32",
    "QV_INT64",   "QV_UINT8",   "QV_UINT16", "QV_UINT32", "QV_UINT64",
    "QV_FLOAT16", "QV_FLOAT32", "QV_FLOAT64"};
constexpr size_t kProtocolNameCount =
    sizeof(kProtocolNames) / sizeof(kProtocolNames[0]);

// Where a signature problem lies and what it is; thrown inside this file
// only, and caught by ParseSignature.
struct SignatureProblem {
  std::string text;
};

// Being noreturn lets ReadType end in a call to it without a return value, and lets callers use
// what they have just checked without an else.
[[noreturn]] void Refuse(std::string text) {
  throw SignatureProblem{std::move(text)};
}

std::string TypeNames() {
  std::string names;
  for (size_t i = 0; i < kProtocolNameCount; ++i) {
    // Leaves out names such as QV_UINT16 that have no torch equivalent, so a message doesn't
    // suggest a type that ReadType would refuse next.
    if (FindElementType(static_cast<DataType>(i)) == nullptr) continue;
    if (!names.empty()) names += ", ";
    names += kProtocolNames[i];
  }
  return names;
}

// The JSON kind of `value` for messages: "a string", "a list", ...
std::string KindOf(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "an object";
    case Json::value_t::array:
      return "a list";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::number_float:
      return "a floating-point number";
    // Covers integers, which the parser keeps as two kinds, signed and unsigned.
    default:
      return "a number";
  }
}

// Refuses the first key not among the `key_count` entries of `keys`, so a misspelt optional key is
// reported instead of being silently ignored. Missing keys are left to Member.
void CheckKeys(const Json& object, const std::string& where,
               const char* const* keys, size_t key_count) {
  for (const auto& item : object.items()) {
    bool known = false;
    for (size_t k = 0; k < key_count && !known; ++k) {
      known = item.key() == keys[k];
    }
    if (known) continue;
    std::string expected;
    for (size_t k = 0; k < key_count; ++k) {
      expected += std::string(k == 0 ? "" : ", ") + "\"" + keys[k] + "\"";
    }
    Refuse(where + " has the unknown key \"" + item.key() + "\"; expected " +
           expected);
  }
}

// The reference points into `object`, so it is good only as long as the parsed document lives.
const Json& Member(const Json& object, const std::string& where,
                   const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) {
    Refuse(where + " has no \"" + key + "\"");
  }
  return *it;
}

int64_t ReadInteger(const Json& value, const std::string& where) {
  // True for both signed and unsigned integers. 3.0 is a float to the parser and is refused, as is
  // an integer too large for 64 bits, which the parser stores as a float.
  if (!value.is_number_integer()) {
    Refuse(where + " is " + KindOf(value) + ", expected an integer");
  }
  // The parser stores non-negative integers as unsigned. Without this test 18446744073709551615
  // would convert to -1 and pass for kAnySize.
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
    Refuse(where + " is " + value.dump() + ", larger than any dim can be");
  }
  return value.get<int64_t>();
}

// A list of dims, each at least `lowest`.
std::vector<int64_t> ReadShape(const Json& value, const std::string& where,
                               int64_t lowest) {
  if (!value.is_array()) {
    Refuse(where + " is " + KindOf(value) + ", expected a list of dims");
  }
  // Checked before the loop, so an overlong list is refused without reading its dims.
  if (value.size() > kMaxRank) {
    Refuse(where + " has " + std::to_string(value.size()) +
           " dims, more than the " + std::to_string(kMaxRank) +
           " the engine accepts");
  }
  std::vector<int64_t> shape;
  for (size_t d = 0; d < value.size(); ++d) {
    const std::string dim_where = where + "[" + std::to_string(d) + "]";
    const int64_t dim = ReadInteger(value[d], dim_where);
    // `lowest` is kAnySize for declared patterns and 0 for warm-up shapes, so -1 passes in the
    // first and is refused in the second.
    if (dim < lowest) {
      Refuse(dim_where + " is " + std::to_string(dim) + ", expected " +
             (lowest == kAnySize ? "a size of 0 or more, or -1 for any size"
                                 : "a size of 0 or more"));
    }
    shape.push_back(dim);
  }
  return shape;
}

const ElementType* ReadType(const Json& value, const std::string& where) {
  if (!value.is_string()) {
    Refuse(where + " is " + KindOf(value) + ", expected a type name such as " +
           "\"QV_FLOAT32\"");
  }
  const std::string name = value.get<std::string>();
  for (size_t i = 0; i < kProtocolNameCount; ++i) {
    if (name != kProtocolNames[i]) continue;
    const ElementType* type = FindElementType(static_cast<DataType>(i));
    // The name is a real protocol type, but torch has no equivalent. This gets its own message,
    // apart from that for an unknown name below.
    if (type == nullptr) {
      Refuse(where + " is \"" + name +
             "\", a type no model can take or give; expected one of " +
             TypeNames());
    }
    return type;
  }
  Refuse(where + " is \"" + name + "\", which is not a type; expected one of " +
         TypeNames());
}

std::vector<TensorSpec> ReadTensors(const Json& value,
                                    const std::string& where) {
  if (!value.is_array()) {
    Refuse(where + " is " + KindOf(value) + ", expected a list of tensors");
  }
  std::vector<TensorSpec> specs;
  // Local to one list, so an input and an output may share a name.
  std::set<std::string> names;
  for (size_t t = 0; t < value.size(); ++t) {
    const std::string tensor_where = where + "[" + std::to_string(t) + "]";
    const Json& tensor = value[t];
    if (!tensor.is_object()) {
      Refuse(tensor_where + " is " + KindOf(tensor) +
             ", expected an object with \"name\", \"type\" and \"shape\"");
    }
    // Runs before the Member calls, so a misspelt "shpe" is reported as an unknown key rather than
    // as a missing "shape".
    CheckKeys(tensor, tensor_where, kTensorKeys, std::size(kTensorKeys));
    TensorSpec spec;
    const Json& name = Member(tensor, tensor_where, "name");
    if (!name.is_string() || name.get<std::string>().empty()) {
      Refuse(tensor_where + ".name is " +
             (name.is_string() ? std::string("empty") : KindOf(name)) +
             ", expected the tensor's name");
    }
    spec.name = name.get<std::string>();
    // insert gives false in `second` when the name is already in the set.
    if (!names.insert(spec.name).second) {
      Refuse(tensor_where + ".name \"" + spec.name + "\" is used twice in " +
             where);
    }
    spec.type =
        ReadType(Member(tensor, tensor_where, "type"), tensor_where + ".type");
    spec.shape = ReadShape(Member(tensor, tensor_where, "shape"),
                           tensor_where + ".shape", kAnySize);
    specs.push_back(std::move(spec));
  }
  return specs;
}

std::vector<std::vector<int64_t>> ReadWarmupShapes(
    const Json& value, const std::vector<TensorSpec>& inputs) {
  // The count must match before the loop, which indexes `value` by input. A list of 1 shape for 2
  // inputs is refused here.
  if (!value.is_array() || value.size() != inputs.size()) {
    Refuse("warmup_shapes is " +
           (value.is_array() ? "a list of " + std::to_string(value.size())
                             : KindOf(value)) +
           ", expected a list of " + std::to_string(inputs.size()) +
           " shapes, one per input");
  }
  std::vector<std::vector<int64_t>> shapes;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string where = "warmup_shapes[" + std::to_string(i) + "]";
    std::vector<int64_t> shape = ReadShape(value[i], where, 0);
    // For the pattern [-1, 3], [8, 3] fits, while [8, 4] and [3] are refused.
    if (!ShapeFits(inputs[i].shape, shape)) {
      Refuse(where + " is " + ShapeText(shape) + ", which does not fit input " +
             std::to_string(i) + " \"" + inputs[i].name + "\" " +
             SpecText(inputs[i]));
    }
    shapes.push_back(std::move(shape));
  }
  return shapes;
}

ModelSignature ReadSignature(const Json& root) {
  if (!root.is_object()) {
    Refuse("it is " + KindOf(root) + ", expected an object");
  }
  CheckKeys(root, "it", kTopLevelKeys, std::size(kTopLevelKeys));
  const Json& version = Member(root, "it", "format_version");
  // The kind is tested first because get throws its own error on a string or list, which would
  // lose the message below.
  if (!version.is_number_integer() ||
      version.get<int64_t>() != kSignatureFormatVersion) {
    Refuse("format_version is " + version.dump() +
           ", but this engine reads format_version " +
           std::to_string(kSignatureFormatVersion) + " only");
  }
  ModelSignature signature;
  signature.inputs = ReadTensors(Member(root, "it", "inputs"), "inputs");
  signature.outputs = ReadTensors(Member(root, "it", "outputs"), "outputs");
  // Optional: when the key is absent, warmup_shapes stays empty.
  const auto warmup = root.find("warmup_shapes");
  if (warmup != root.end()) {
    signature.warmup_shapes = ReadWarmupShapes(*warmup, signature.inputs);
  }
  return signature;
}

}  // namespace

bool ParseSignature(const std::string& text, ModelSignature* signature,
                    std::string* problem) {
  // Checked before parsing, so oversized text costs no more than this comparison.
  if (text.size() > kMaxSignatureBytes) {
    *problem = "it has " + std::to_string(text.size()) +
               " bytes, more than the " + std::to_string(kMaxSignatureBytes) +
               " a signature may have";
    return false;
  }
  try {
    bool too_deep = false;
    // Values below kMaxDepth are dropped as they are read, so deep text
    // builds nothing.
    const Json root =
        Json::parse(text, [&too_deep](int depth, Json::parse_event_t, Json&) {
          // Once set, the flag stays set, and everything read afterwards is dropped too.
          too_deep = too_deep || depth > kMaxDepth;
          return !too_deep;
        });
    // Has to come before ReadSignature: with values dropped, the root is incomplete, and the
    // message would blame a missing part instead of the depth.
    if (too_deep) {
      *problem = "it nests deeper than " + std::to_string(kMaxDepth) +
                 " levels, far deeper than the format";
      return false;
    }
    *signature = ReadSignature(root);
    // The assignment above happens only after ReadSignature has returned, so a refused text leaves
    // the caller's `signature` as it was.
    return true;
  } catch (const SignatureProblem& refusal) {
    *problem = refusal.text;
  } catch (const Json::parse_error& error) {
    // "[json.exception.parse_error.101] parse error at line 1, column 2:
    // ..." without the bracketed id.
    const std::string what = error.what();
    const size_t id_end = what.find("] ");
    *problem = "it is not valid JSON: " +
               (id_end == std::string::npos ? what : what.substr(id_end + 2));
  } catch (const std::exception& error) {
    *problem = std::string("it cannot be read: ") + error.what();
  }
  // Reached from each of the handlers above, with `problem` set.
  return false;
}

std::string ProtocolTypeName(DataType data_type) {
  const auto index = static_cast<size_t>(data_type);
  // Guards the table lookup: 6 gives "QV_UINT8", while 13, one past the last name, gives "type 13
  // (undefined)".
  if (data_type >= 0 && index < kProtocolNameCount) {
    return kProtocolNames[index];
  }
  return "type " + std::to_string(static_cast<int32_t>(data_type)) +
         " (undefined)";
}

// Reads through spec.type, so the spec must have its type set, as in a parsed signature.
std::string SpecText(const TensorSpec& spec) {
  return ProtocolTypeName(spec.type->data_type) + " " + ShapeText(spec.shape);
}

bool ShapeFits(const std::vector<int64_t>& pattern,
               const std::vector<int64_t>& shape) {
  // Also keeps pattern[d] in range below. Two empty lists, the shape of a scalar, fit.
  if (pattern.size() != shape.size()) return false;
  for (size_t d = 0; d < shape.size(); ++d) {
    if (pattern[d] != kAnySize && pattern[d] != shape[d]) return false;
  }
  return true;
}

}  // namespace inference
}  // namespace quarvel
