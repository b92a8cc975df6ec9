#include "serving/core/open_inference/rest_json.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <vector>

#include "serving/core/open_inference/datatypes.h"

namespace quarvel {
namespace serving {
namespace {

using Json = nlohmann::json;
using ::inference::ModelInferRequest;
using ::inference::ModelInferResponse;

// One value of a "data" array, kept until the input's datatype is known
// (a body may name it after the data): 16 bytes, for a value that takes 2
// or more in the body.
struct DataValue {
  enum Kind : uint8_t { kSigned, kUnsigned, kFloat, kBool, kString };

  union {
    int64_t signed_value;
    uint64_t unsigned_value;
    double float_value;
    bool bool_value;
    uint64_t string_index;  // into PendingInput::strings
  };
  // The number as a float32, read from its own text, so that a value
  // written from a float comes back as that float, not through a double.
  float float32_value;
  Kind kind;
};
static_assert(sizeof(DataValue) == 16, "a data value takes 16 bytes");

DataValue Value(DataValue::Kind kind) {
  DataValue value;
  value.unsigned_value = 0;
  value.float32_value = 0;
  value.kind = kind;
  return value;
}

struct PendingInput {
  std::string name;
  std::string datatype;
  std::vector<int64_t> shape;
  bool has_name = false, has_datatype = false, has_shape = false;
  std::vector<DataValue> data;
  std::vector<std::string> strings;
};

// Where in the body the reader is.
enum class Frame {
  kRequest,  // the top object
  kInputs,   // its "inputs" array
  kInput,    // one of its objects
  kShape,    // an input's "shape"
  kData,     // an input's "data", at any depth of nesting
  kOutputs,  // the top object's "outputs"
  kOutput,   // one of its objects
  kSkipped,  // "parameters" and keys the server does not read
};

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

// Fills the typed contents of `tensor` from `input`'s values; false with
// *error when a value does not fit the datatype.
bool FillContents(PendingInput& input,
                  ModelInferRequest::InferInputTensor* tensor,
                  std::string* error) {
  const std::string& type = input.datatype;
  ::inference::InferTensorContents* contents = tensor->mutable_contents();
  const std::string where = "input " + Quoted(input.name) + ": ";
  auto refuse = [&](size_t index, const char* expected) {
    *error = where + "data value " + std::to_string(index) + " is not " +
             expected + ", as " + type + " takes";
    return false;
  };
  const size_t count = input.data.size();
  if (type == "BOOL") {
    contents->mutable_bool_contents()->Reserve(static_cast<int>(count));
    for (size_t i = 0; i < count; ++i) {
      if (input.data[i].kind != DataValue::kBool) return refuse(i, "a boolean");
      contents->add_bool_contents(input.data[i].bool_value);
    }
    return true;
  }
  if (type == kBytesDatatype) {
    for (size_t i = 0; i < count; ++i) {
      if (input.data[i].kind != DataValue::kString) {
        return refuse(i, "a string");
      }
      *contents->add_bytes_contents() =
          std::move(input.strings[input.data[i].string_index]);
    }
    return true;
  }
  if (type == "FP32" || type == "FP64") {
    const bool single = type == "FP32";
    if (single) {
      contents->mutable_fp32_contents()->Reserve(static_cast<int>(count));
    } else {
      contents->mutable_fp64_contents()->Reserve(static_cast<int>(count));
    }
    for (size_t i = 0; i < count; ++i) {
      const DataValue& value = input.data[i];
      double number = 0;
      float single_number = 0;
      switch (value.kind) {
        case DataValue::kSigned:
          number = static_cast<double>(value.signed_value);
          single_number = static_cast<float>(value.signed_value);
          break;
        case DataValue::kUnsigned:
          number = static_cast<double>(value.unsigned_value);
          single_number = static_cast<float>(value.unsigned_value);
          break;
        case DataValue::kFloat:
          number = value.float_value;
          single_number = value.float32_value;
          break;
        default:
          return refuse(i, "a number");
      }
      if (single) {
        contents->add_fp32_contents(single_number);
      } else {
        contents->add_fp64_contents(number);
      }
    }
    return true;
  }
  // The integer types, and anything else, whose name the gRPC path judges:
  // its values go in as integers of the widest kind.
  const bool is_unsigned = type.rfind("UINT", 0) == 0;
  const bool is_64 = type == "INT64" || type == "UINT64";
  for (size_t i = 0; i < count; ++i) {
    const DataValue& value = input.data[i];
    if (value.kind != DataValue::kSigned &&
        value.kind != DataValue::kUnsigned) {
      return refuse(i, "an integer");
    }
    if (is_unsigned) {
      if (value.kind == DataValue::kSigned && value.signed_value < 0) {
        return refuse(i, "an integer of at least 0");
      }
      const uint64_t number = value.kind == DataValue::kSigned
                                  ? static_cast<uint64_t>(value.signed_value)
                                  : value.unsigned_value;
      if (is_64) {
        contents->add_uint64_contents(number);
      } else if (number > std::numeric_limits<uint32_t>::max()) {
        return refuse(i, "an integer in range");
      } else {
        contents->add_uint_contents(static_cast<uint32_t>(number));
      }
    } else {
      if (value.kind == DataValue::kUnsigned &&
          value.unsigned_value >
              static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return refuse(i, "an integer in range");
      }
      const int64_t number = value.kind == DataValue::kSigned
                                 ? value.signed_value
                                 : static_cast<int64_t>(value.unsigned_value);
      if (is_64) {
        contents->add_int64_contents(number);
      } else if (number < std::numeric_limits<int32_t>::min() ||
                 number > std::numeric_limits<int32_t>::max()) {
        return refuse(i, "an integer in range");
      } else {
        contents->add_int_contents(static_cast<int32_t>(number));
      }
    }
  }
  return true;
}

// nlohmann's SAX events, read into the request as they come. Returning
// false stops the parse; *error_ then says why.
class RequestReader {
 public:
  RequestReader(ModelInferRequest* request, std::string* error)
      : request_(request), error_(error) {}

  bool null() { return Scalar(nullptr); }
  bool boolean(bool value) {
    DataValue data = Value(DataValue::kBool);
    data.bool_value = value;
    return Scalar(&data);
  }
  bool number_integer(int64_t value) {
    DataValue data = Value(DataValue::kSigned);
    data.signed_value = value;
    data.float32_value = static_cast<float>(value);
    return Scalar(&data);
  }
  bool number_unsigned(uint64_t value) {
    DataValue data = Value(DataValue::kUnsigned);
    data.unsigned_value = value;
    data.float32_value = static_cast<float>(value);
    return Scalar(&data);
  }
  bool number_float(double value, const std::string& text) {
    DataValue data = Value(DataValue::kFloat);
    data.float_value = value;
    // JSON's number grammar is within from_chars'; a value outside
    // float's range (an infinity, or a zero) is left to strtof, which
    // rounds it as for any other value.
    const std::from_chars_result read = std::from_chars(
        text.data(), text.data() + text.size(), data.float32_value);
    if (read.ec != std::errc()) {
      data.float32_value = std::strtof(text.c_str(), nullptr);
    }
    return Scalar(&data);
  }
  bool string(std::string& value) {
    if (!frames_.empty() && Top() == Frame::kData) {
      DataValue data = Value(DataValue::kString);
      data.string_index = input_.strings.size();
      input_.strings.push_back(std::move(value));
      return Scalar(&data);
    }
    return Text(value);
  }
  bool binary(Json::binary_t& /*value*/) { return Fail("binary values"); }

  bool start_object(std::size_t /*elements*/) {
    if (frames_.empty()) return Push(Frame::kRequest);
    switch (Top()) {
      case Frame::kInputs:
        input_ = PendingInput();
        return Push(Frame::kInput);
      case Frame::kOutputs:
        request_->add_outputs();
        return Push(Frame::kOutput);
      case Frame::kRequest:
      case Frame::kInput:
      case Frame::kOutput:
        if (key_ == "parameters" || !Known(Top(), key_)) {
          return Push(Frame::kSkipped);
        }
        return Fail("an object as \"" + key_ + "\"");
      case Frame::kSkipped:
        return Push(Frame::kSkipped);
      default:
        return Fail("an object inside " + FrameName(Top()));
    }
  }
  bool end_object() {
    const Frame ended = Pop();
    if (ended == Frame::kInput) return AddInput();
    return true;
  }
  bool start_array(std::size_t /*elements*/) {
    if (frames_.empty()) return Fail("an array as the body");
    switch (Top()) {
      case Frame::kRequest:
        if (key_ == "inputs") return Push(Frame::kInputs);
        if (key_ == "outputs") return Push(Frame::kOutputs);
        if (!Known(Frame::kRequest, key_)) return Push(Frame::kSkipped);
        return Fail("an array as \"" + key_ + "\"");
      case Frame::kInput:
        if (key_ == "shape") {
          input_.has_shape = true;
          input_.shape.clear();
          return Push(Frame::kShape);
        }
        if (key_ == "data") return Push(Frame::kData);
        if (!Known(Frame::kInput, key_)) return Push(Frame::kSkipped);
        return Fail("an array as \"" + key_ + "\"");
      case Frame::kData:
        return Push(Frame::kData);
      case Frame::kSkipped:
        return Push(Frame::kSkipped);
      case Frame::kOutput:
        if (!Known(Frame::kOutput, key_)) return Push(Frame::kSkipped);
        return Fail("an array as \"" + key_ + "\"");
      default:
        return Fail("an array inside " + FrameName(Top()));
    }
  }
  bool end_array() {
    Pop();
    return true;
  }
  bool key(std::string& name) {
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/,
                   const nlohmann::detail::exception& e) {
    if (error_->empty()) {
      // nlohmann's text names the place and the token; its prefix
      // ("[json.exception.parse_error.101] ") is for programs.
      std::string what = e.what();
      const size_t bracket = what.find("] ");
      if (bracket != std::string::npos) what = what.substr(bracket + 2);
      *error_ = "the body is not JSON (at byte " + std::to_string(position) +
                "): " + what;
    }
    return false;
  }

  // After a parse that succeeded: whether the body had what a request
  // needs.
  bool Complete() {
    if (!saw_inputs_) {
      *error_ = "the body has no \"inputs\" array";
      return false;
    }
    return true;
  }

 private:
  Frame Top() const { return frames_.back(); }

  bool Push(Frame frame) {
    if (frames_.size() >= kMaxJsonDepth) {
      *error_ = "the body nests deeper than " + std::to_string(kMaxJsonDepth) +
                " levels of objects and arrays, the most the server reads";
      return false;
    }
    if (frame == Frame::kInputs) saw_inputs_ = true;
    frames_.push_back(frame);
    key_.clear();
    return true;
  }
  Frame Pop() {
    const Frame top = frames_.back();
    frames_.pop_back();
    key_.clear();
    return top;
  }

  // The keys of an object of `frame` that the reader takes a value from.
  static bool Known(Frame frame, const std::string& key) {
    switch (frame) {
      case Frame::kRequest:
        return key == "id" || key == "inputs" || key == "outputs";
      case Frame::kInput:
        return key == "name" || key == "datatype" || key == "shape" ||
               key == "data";
      case Frame::kOutput:
        return key == "name";
      default:
        return false;
    }
  }

  static std::string FrameName(Frame frame) {
    switch (frame) {
      case Frame::kInputs:
        return "\"inputs\" (which holds objects)";
      case Frame::kOutputs:
        return "\"outputs\" (which holds objects)";
      case Frame::kShape:
        return "a \"shape\" (which holds integers)";
      default:
        return "the request";
    }
  }

  bool Fail(const std::string& what) {
    *error_ = "the body holds " + what +
              " where the inference request's form has none";
    return false;
  }

  // A string outside "data".
  bool Text(const std::string& value) {
    if (frames_.empty()) return Fail("a string as the body");
    switch (Top()) {
      case Frame::kRequest:
        if (key_ == "id") {
          request_->set_id(value);
          return true;
        }
        break;
      case Frame::kInput:
        if (key_ == "name") {
          input_.name = value;
          input_.has_name = true;
          return true;
        }
        if (key_ == "datatype") {
          input_.datatype = value;
          input_.has_datatype = true;
          return true;
        }
        break;
      case Frame::kOutput:
        if (key_ == "name") {
          request_->mutable_outputs()->rbegin()->set_name(value);
          return true;
        }
        break;
      case Frame::kSkipped:
        return true;
      default:
        break;
    }
    return Fail("the string \"" + value.substr(0, 64) + "\"" +
                (key_.empty() ? "" : " as \"" + key_ + "\""));
  }

  // A value that is not a string outside "data", or any value in it; null
  // for JSON's null.
  bool Scalar(const DataValue* value) {
    if (frames_.empty()) return Fail("a single value as the body");
    switch (Top()) {
      case Frame::kData:
        if (value == nullptr) {
          return Fail("null in the data of input " + Quoted(input_.name));
        }
        input_.data.push_back(*value);
        return true;
      case Frame::kShape:
        if (value != nullptr && value->kind == DataValue::kSigned) {
          input_.shape.push_back(value->signed_value);
          return true;
        }
        if (value != nullptr && value->kind == DataValue::kUnsigned) {
          // Past INT64's range: kept as the negative number it wraps to,
          // which the shape check refuses.
          input_.shape.push_back(static_cast<int64_t>(value->unsigned_value));
          return true;
        }
        *error_ = "input " + Quoted(input_.name) +
                  ": \"shape\" holds a value that is not an integer";
        return false;
      case Frame::kSkipped:
        return true;
      case Frame::kRequest:
      case Frame::kInput:
      case Frame::kOutput:
        if (!Known(Top(), key_)) return true;
        *error_ = "\"" + key_ + "\" must be " +
                  (key_ == "shape" || key_ == "data" || key_ == "inputs" ||
                           key_ == "outputs"
                       ? "an array"
                       : "a string");
        return false;
      default:
        return Fail("a single value inside " + FrameName(Top()));
    }
  }

  bool AddInput() {
    const char* missing = !input_.has_name       ? "name"
                          : !input_.has_datatype ? "datatype"
                          : !input_.has_shape    ? "shape"
                                                 : nullptr;
    if (missing != nullptr) {
      *error_ = "input " +
                (input_.has_name ? Quoted(input_.name)
                                 : std::to_string(request_->inputs_size())) +
                " has no \"" + missing + "\"";
      return false;
    }
    ModelInferRequest::InferInputTensor* tensor = request_->add_inputs();
    tensor->set_name(input_.name);
    tensor->set_datatype(input_.datatype);
    tensor->mutable_shape()->Add(input_.shape.begin(), input_.shape.end());
    const bool filled = FillContents(input_, tensor, error_);
    input_ = PendingInput();
    return filled;
  }

  ModelInferRequest* const request_;
  std::string* const error_;
  std::vector<Frame> frames_;
  std::string key_;  // the last key read in the innermost object
  PendingInput input_;
  bool saw_inputs_ = false;
};

template <typename T>
T ReadLittleEndian(const char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

// The float an IEEE half-precision value stands for.
float HalfToFloat(uint16_t half) {
  const uint32_t sign = (half >> 15) & 1;
  const int exponent = (half >> 10) & 0x1f;
  const uint32_t mantissa = half & 0x3ff;
  float magnitude;
  if (exponent == 0) {
    magnitude = std::ldexp(static_cast<float>(mantissa), -24);
  } else if (exponent == 31) {
    magnitude = mantissa == 0 ? std::numeric_limits<float>::infinity()
                              : std::numeric_limits<float>::quiet_NaN();
  } else {
    magnitude = std::ldexp(static_cast<float>(mantissa | 0x400), exponent - 25);
  }
  return sign ? -magnitude : magnitude;
}

// Appends `value` as JSON: its shortest text that reads back as the same
// value, or null for NaN and the infinities, which JSON cannot hold.
void AppendNumber(double value, std::string* out) {
  if (!std::isfinite(value)) {
    out->append("null");
    return;
  }
  char text[32];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof(text), value);
  out->append(text, written.ptr);
}

template <typename T>
void AppendInteger(T value, std::string* out) {
  char text[24];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof(text), value);
  out->append(text, written.ptr);
}

// Appends the JSON array of one output's raw bytes, read as `datatype`.
void AppendOutputData(const std::string& datatype, const std::string& raw,
                      std::string* out) {
  const inference::DataType type = EngineTypeOfDatatype(datatype);
  const size_t size = ElementBytes(type);
  const size_t count = size == 0 ? 0 : raw.size() / size;
  // A float's shortest double text is at most 24 bytes.
  out->reserve(out->size() + count * 25 + 2);
  out->push_back('[');
  const char* bytes = raw.data();
  for (size_t i = 0; i < count; ++i, bytes += size) {
    if (i > 0) out->push_back(',');
    switch (type) {
      case inference::kTypeBool:
        out->append(*bytes != 0 ? "true" : "false");
        break;
      case inference::kTypeInt8:
        AppendInteger(ReadLittleEndian<int8_t>(bytes), out);
        break;
      case inference::kTypeInt16:
        AppendInteger(ReadLittleEndian<int16_t>(bytes), out);
        break;
      case inference::kTypeInt32:
        AppendInteger(ReadLittleEndian<int32_t>(bytes), out);
        break;
      case inference::kTypeInt64:
        AppendInteger(ReadLittleEndian<int64_t>(bytes), out);
        break;
      case inference::kTypeUint8:
        AppendInteger(ReadLittleEndian<uint8_t>(bytes), out);
        break;
      case inference::kTypeUint16:
        AppendInteger(ReadLittleEndian<uint16_t>(bytes), out);
        break;
      case inference::kTypeUint32:
        AppendInteger(ReadLittleEndian<uint32_t>(bytes), out);
        break;
      case inference::kTypeUint64:
        AppendInteger(ReadLittleEndian<uint64_t>(bytes), out);
        break;
      case inference::kTypeFloat16:
        AppendNumber(HalfToFloat(ReadLittleEndian<uint16_t>(bytes)), out);
        break;
      case inference::kTypeFloat32:
        // Widened exactly, so that a client reading the text as a double
        // and narrowing it gets the float back, bit for bit.
        AppendNumber(static_cast<double>(ReadLittleEndian<float>(bytes)), out);
        break;
      case inference::kTypeFloat64:
        AppendNumber(ReadLittleEndian<double>(bytes), out);
        break;
      default:
        break;
    }
  }
  out->push_back(']');
}

// `text` as a JSON string.
std::string Quote(const std::string& text) {
  return Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

bool ParseInferRequest(const std::string& body, ModelInferRequest* request,
                       std::string* error) {
  error->clear();
  RequestReader reader(request, error);
  if (!Json::sax_parse(body, &reader)) {
    if (error->empty()) *error = "the body is not an inference request";
    return false;
  }
  return reader.Complete();
}

std::string InferResponseJson(const ModelInferResponse& response) {
  // Written by hand rather than through a document: a document holds 16
  // bytes and more per value, and its numbers print slower.
  std::string out = "{\"model_name\":" + Quote(response.model_name()) +
                    ",\"model_version\":" + Quote(response.model_version());
  if (!response.id().empty()) out += ",\"id\":" + Quote(response.id());
  out += ",\"outputs\":[";
  const std::string empty;
  for (int i = 0; i < response.outputs_size(); ++i) {
    const ModelInferResponse::InferOutputTensor& output = response.outputs(i);
    if (i > 0) out.push_back(',');
    out += "{\"name\":" + Quote(output.name()) +
           ",\"datatype\":" + Quote(output.datatype()) + ",\"shape\":[";
    for (int d = 0; d < output.shape_size(); ++d) {
      if (d > 0) out.push_back(',');
      AppendInteger(output.shape(d), &out);
    }
    out += "],\"data\":";
    AppendOutputData(output.datatype(),
                     i < response.raw_output_contents_size()
                         ? response.raw_output_contents(i)
                         : empty,
                     &out);
    out.push_back('}');
  }
  out += "]}";
  return out;
}

}  // namespace serving
}  // namespace quarvel
