/*
 * Turns an inference request into tensor views and image batches in the order the model declares
 * its inputs, or refuses it with INVALID_ARGUMENT. Build matches inputs by name, then AddInput
 * checks each one's shape, datatype and number of values and passes BYTES inputs on to AddImages.
 * Views point into the request where its bytes already have the engine's layout; only 8- and
 * 16-bit typed values are copied, into buffers kept in narrowed_. The request and this object must
 * therefore outlive every use of the views. A refusal can leave the views of earlier inputs
 * behind, so the results count only after OK.
 */
#include "serving/core/open_inference/infer_inputs.h"

#include <cstring>
#include <limits>

#include "serving/core/open_inference/datatypes.h"

namespace quarvel {
namespace serving {
namespace {

using InputTensor = ::inference::ModelInferRequest::InferInputTensor;
using ::inference::InferTensorContents;

// Raw contents are little-endian, and the engine reads them in place.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "raw tensor contents are read in place as little-endian");

grpc::Status Refuse(const std::string& message) {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, message);
}

template <typename Dims>
std::string ShapeText(const Dims& dims) {
  std::string text = "[";
  for (const int64_t dim : dims) {
    // The text starts as a lone bracket, so a size above 1 means a dim is already written.
    if (text.size() > 1) text += ", ";
    text += std::to_string(dim);
  }
  return text + "]";
}

std::string Quoted(const std::string& name) { return "'" + name + "'"; }

std::string NamesText(const std::vector<inference::TensorDescription>& list) {
  std::string text;
  for (const inference::TensorDescription& tensor : list) {
    text += (text.empty() ? "" : ", ") + Quoted(tensor.name);
  }
  return text.empty() ? "no inputs" : text;
}

// "FP32 [-1, 3]", "UINT8", or "any tensor" for what a model declares.
std::string DeclaredText(const inference::TensorDescription& declared) {
  std::string text = DatatypeOfEngineType(declared.data_type);
  if (declared.shape_known) {
    text += (text.empty() ? "" : " ") + ShapeText(declared.shape);
  }
  return text.empty() ? "any tensor" : text;
}

// True when at least one typed field holds a value. A contents message that is set but empty does
// not count, so it may accompany raw contents.
bool HasTypedContents(const InputTensor& input) {
  if (!input.has_contents()) return false;
  const InferTensorContents& c = input.contents();
  return c.bool_contents_size() + c.int_contents_size() +
             c.int64_contents_size() + c.uint_contents_size() +
             c.uint64_contents_size() + c.fp32_contents_size() +
             c.fp64_contents_size() + c.bytes_contents_size() >
         0;
}

// The product of the dims; false for a negative dim or a product that does
// not fit in 64 bits, with the reason in *problem.
bool ElementCount(const google::protobuf::RepeatedField<int64_t>& dims,
                  uint64_t* count, std::string* problem) {
  *count = 1;
  // [2, 3, 4] runs through 1, 2, 6, 24. No dims at all (a scalar) leaves 1, and a dim of 0 makes
  // the count 0.
  for (const int64_t dim : dims) {
    // Must come before the cast to unsigned, which would turn -1 into the largest 64-bit value.
    if (dim < 0) {
      *problem = "has a negative dim";
      return false;
    }
    if (__builtin_mul_overflow(*count, static_cast<uint64_t>(dim), count)) {
      *problem = "has more elements than fit in 64 bits";
      return false;
    }
  }
  return true;
}

// Narrows typed values to T into *buffer; false, with the index of the
// first value T cannot hold, when one is out of range.
template <typename T, typename Wide>
bool Narrow(const google::protobuf::RepeatedField<Wide>& values,
            std::string* buffer, int* bad_index) {
  buffer->resize(values.size() * sizeof(T));
  for (int i = 0; i < values.size(); ++i) {
    // Casts down and back to find values that do not fit: 300 as uint8_t becomes 44, which differs
    // from 300, while 200 comes back unchanged.
    const T value = static_cast<T>(values[i]);
    if (static_cast<Wide>(value) != values[i]) {
      *bad_index = i;
      return false;
    }
    // Copied bytewise because the string's storage is made of chars and need not be aligned for T.
    std::memcpy(&(*buffer)[i * sizeof(T)], &value, sizeof(T));
  }
  return true;
}

// Where typed contents of `type` travel.
struct TypedField {
  // The request field's name, quoted in refusals.
  const char* name;
  // Number of values, not bytes.
  int size;
  const void* data;  // null for the types that need narrowing
};

TypedField TypedFieldOf(inference::DataType type,
                        const InferTensorContents& c) {
  switch (type) {
    case inference::kTypeBool:
      static_assert(sizeof(bool) == 1, "BOOL elements are one byte");
      return {"bool_contents", c.bool_contents_size(),
              c.bool_contents().data()};
    // These travel as 32-bit values, so the field's bytes cannot serve as the elements; the null
    // pointer tells AddInput to narrow them.
    case inference::kTypeInt8:
    case inference::kTypeInt16:
      return {"int_contents", c.int_contents_size(), nullptr};
    case inference::kTypeInt32:
      return {"int_contents", c.int_contents_size(), c.int_contents().data()};
    case inference::kTypeInt64:
      return {"int64_contents", c.int64_contents_size(),
              c.int64_contents().data()};
    case inference::kTypeUint8:
    case inference::kTypeUint16:
      return {"uint_contents", c.uint_contents_size(), nullptr};
    case inference::kTypeUint32:
      return {"uint_contents", c.uint_contents_size(),
              c.uint_contents().data()};
    case inference::kTypeUint64:
      return {"uint64_contents", c.uint64_contents_size(),
              c.uint64_contents().data()};
    case inference::kTypeFloat32:
      return {"fp32_contents", c.fp32_contents_size(),
              c.fp32_contents().data()};
    case inference::kTypeFloat64:
      return {"fp64_contents", c.fp64_contents_size(),
              c.fp64_contents().data()};
    // AddInput refuses kTypeUnknown and FP16 before it asks, so it does not meet this null name.
    default:
      return {nullptr, 0, nullptr};
  }
}

std::string TypeNames() {
  std::string text;
  // Counts through the enumeration, so the types from kTypeBool to kTypeFloat64 must have
  // consecutive values; a gap would print an empty name.
  for (int type = inference::kTypeBool; type <= inference::kTypeFloat64;
       ++type) {
    text += std::string(text.empty() ? "" : ", ") +
            DatatypeOfEngineType(static_cast<inference::DataType>(type));
  }
  return text + " and " + kBytesDatatype;
}

}  // namespace

bool ImageBatchView::get(size_t index, const void*& data,
                         uint32_t& size) const {
  // Past the last image, data and size are left untouched.
  if (index >= images_.size()) return false;
  data = images_[index].first;
  size = images_[index].second;
  return true;
}

grpc::Status InferInputs::Build(
    const ::inference::ModelInferRequest& request,
    const inference::ModelDescription& description) {
  // Settled once for the whole request: a single raw entry commits every input to raw contents.
  const bool raw = request.raw_input_contents_size() > 0;
  if (raw) {
    for (const InputTensor& input : request.inputs()) {
      if (HasTypedContents(input)) {
        return Refuse("input " + Quoted(input.name()) +
                      " sets typed contents, but the request also carries "
                      "raw_input_contents: a request uses one or the other");
      }
    }
    // Raw entries are later looked up by the index of their input, so the counts must agree before
    // any such lookup.
    if (request.raw_input_contents_size() != request.inputs_size()) {
      return Refuse("the request has " + std::to_string(request.inputs_size()) +
                    " inputs but " +
                    std::to_string(request.raw_input_contents_size()) +
                    " raw_input_contents entries: raw contents hold one "
                    "entry per input, in the order of inputs");
    }
  }
  // The request's index of each model input, -1 while not given.
  std::vector<int> given(description.inputs.size(), -1);
  // For a model that takes a and b, a request with b first and a second gives given = [1, 0].
  for (int i = 0; i < request.inputs_size(); ++i) {
    const std::string& name = request.inputs(i).name();
    size_t j = 0;
    while (j < description.inputs.size() && description.inputs[j].name != name)
      ++j;
    if (j == description.inputs.size()) {
      return Refuse("unknown input " + Quoted(name) + ": the model takes " +
                    NamesText(description.inputs));
    }
    if (given[j] >= 0) {
      return Refuse("input " + Quoted(name) + " is given twice");
    }
    given[j] = i;
  }
  // With unknown and repeated names already refused, this leaves exactly one request input for
  // each model input, so the indexes used below are valid.
  for (size_t j = 0; j < given.size(); ++j) {
    if (given[j] < 0) {
      return Refuse("missing input " + Quoted(description.inputs[j].name) +
                    ": the model takes " + NamesText(description.inputs));
    }
  }
  tensors_.views.reserve(given.size());
  // Follows the model's order, not the request's, so j is the model's own index for the input.
  for (size_t j = 0; j < given.size(); ++j) {
    grpc::Status status =
        AddInput(request.inputs(given[j]), description.inputs[j],
                 static_cast<uint32_t>(j),
                 raw ? &request.raw_input_contents(given[j]) : nullptr);
    if (!status.ok()) return status;
  }
  return grpc::Status::OK;
}

grpc::Status InferInputs::AddInput(const InputTensor& input,
                                   const inference::TensorDescription& declared,
                                   uint32_t index, const std::string* raw) {
  const std::string name = "input " + Quoted(input.name());
  uint64_t count = 0;
  std::string problem;
  // Comes first because the byte size, the number of typed values and the number of images are all
  // checked against this count.
  if (!ElementCount(input.shape(), &count, &problem)) {
    return Refuse(name + ": shape " + ShapeText(input.shape()) + " " + problem);
  }
  const std::string& datatype = input.datatype();
  // Has to branch off before the lookup below, which has no engine type for BYTES and would refuse
  // it.
  if (datatype == kBytesDatatype) {
    return AddImages(input, declared, index, count, raw);
  }
  const inference::DataType type = EngineTypeOfDatatype(datatype);
  if (type == inference::kTypeUnknown) {
    return Refuse(name + ": datatype \"" + datatype +
                  "\" is not one the server takes; expected " +
                  (declared.data_type != inference::kTypeUnknown
                       ? DatatypeOfEngineType(declared.data_type)
                       : "one of " + TypeNames()));
  }
  // A model that declares no type accepts whatever listed datatype the request names.
  if (declared.data_type != inference::kTypeUnknown &&
      type != declared.data_type) {
    return Refuse(name + ": sent " + datatype + ", but the model expects " +
                  DeclaredText(declared));
  }
  uint64_t bytes = 0;
  // A count that fits can still overflow in bytes: 2^61 elements of FP64 take 2^64 bytes, one more
  // than 64 bits hold.
  if (__builtin_mul_overflow(count, ElementBytes(type), &bytes)) {
    return Refuse(name + ": shape " + ShapeText(input.shape()) + " of " +
                  datatype + " takes more bytes than fit in 64 bits");
  }
  std::vector<int64_t> shape(input.shape().begin(), input.shape().end());
  if (raw != nullptr) {
    // The contents are read in place, so their size must match the shape exactly: [2, 3] of FP32
    // takes 24 bytes, no more and no less.
    if (raw->size() != bytes) {
      return Refuse(name + ": raw contents hold " +
                    std::to_string(raw->size()) + " bytes, but shape " +
                    ShapeText(shape) + " of " + datatype + " takes " +
                    std::to_string(bytes));
    }
    tensors_.views.emplace_back(type, std::move(shape), raw->data(),
                                raw->size());
    return grpc::Status::OK;
  }
  // Has to precede TypedFieldOf, which returns a null name for FP16 that the messages below could
  // not append.
  if (type == inference::kTypeFloat16) {
    return Refuse(name + ": FP16 travels only in raw_input_contents");
  }
  // When contents is not set, protobuf returns an empty default message, so only a shape with a 0
  // dim passes the count check.
  const InferTensorContents& contents = input.contents();
  const TypedField field = TypedFieldOf(type, contents);
  if (static_cast<uint64_t>(field.size) != count) {
    return Refuse(name + ": contents hold " + std::to_string(field.size) +
                  " values in " + field.name + ", but shape " +
                  ShapeText(shape) + " of " + datatype + " takes " +
                  std::to_string(count));
  }
  const void* data = field.data;
  // With a count above 0 the field is known to be filled, so null can only mean a type that needs
  // narrowing. An empty tensor skips this and may carry a null pointer with 0 bytes.
  if (data == nullptr && count > 0) {
    // The view keeps a pointer into this string, so it must stay in place while later inputs add
    // more; moving a short string would move its characters too.
    std::string& buffer = narrowed_.emplace_back();
    int bad = 0;
    bool fits = false;
    switch (type) {
      case inference::kTypeInt8:
        fits = Narrow<int8_t>(contents.int_contents(), &buffer, &bad);
        break;
      case inference::kTypeInt16:
        fits = Narrow<int16_t>(contents.int_contents(), &buffer, &bad);
        break;
      case inference::kTypeUint8:
        fits = Narrow<uint8_t>(contents.uint_contents(), &buffer, &bad);
        break;
      default:  // kTypeUint16, the last type that is narrowed
        fits = Narrow<uint16_t>(contents.uint_contents(), &buffer, &bad);
        break;
    }
    if (!fits) {
      // Here bad is the position of the first value that does not fit, counted from 0.
      return Refuse(name + ": value " + std::to_string(bad) + " of " +
                    field.name + " is out of the range of " + datatype);
    }
    data = buffer.data();
  }
  tensors_.views.emplace_back(type, std::move(shape), data, bytes);
  return grpc::Status::OK;
}

grpc::Status InferInputs::AddImages(
    const InputTensor& input, const inference::TensorDescription& declared,
    uint32_t index, uint64_t element_count, const std::string* raw) {
  const std::string name = "input " + Quoted(input.name());
  // The engine decodes each image to RGB: uint8 [N, H, W, 3].
  const bool takes_images =
      (declared.data_type == inference::kTypeUnknown ||
       declared.data_type == inference::kTypeUint8) &&
      (!declared.shape_known ||
       (declared.shape.size() == 4 &&
        (declared.shape[3] == 3 || declared.shape[3] == -1)));
  // A declared UINT8 [-1, 224, 224, 3] passes, while [-1, 3, 224, 224] does not end in 3 or -1 and
  // is refused. An input with neither type nor shape declared passes too.
  if (!takes_images) {
    return Refuse(name +
                  ": BYTES inputs carry encoded images (PNG, JPEG), "
                  "which the server takes only for an input of UINT8 "
                  "[N, H, W, 3]; this input takes " +
                  DeclaredText(declared));
  }
  // Pointers into the request with their lengths; the encoded images are not copied.
  std::vector<std::pair<const char*, uint32_t>> images;
  if (raw != nullptr) {
    // Each element: a 4-byte little-endian length, then that many bytes.
    size_t offset = 0;
    // The bytes 2, 0, 0, 0 and two more form one element of length 2: offset goes 0, 4, 6 and the
    // loop ends. Empty contents hold no elements.
    while (offset < raw->size()) {
      uint32_t length = 0;
      // The remainder is compared, not offset plus a length: offset never exceeds the size, so the
      // subtraction cannot wrap, whatever length an element claims.
      if (raw->size() - offset < sizeof length) {
        return Refuse(name +
                      ": raw BYTES contents end inside the length of "
                      "element " +
                      std::to_string(images.size()));
      }
      // The length can start at any offset, so it is copied out instead of being read through a
      // possibly misaligned pointer.
      std::memcpy(&length, raw->data() + offset, sizeof length);
      offset += sizeof length;
      if (raw->size() - offset < length) {
        return Refuse(name + ": raw BYTES element " +
                      std::to_string(images.size()) + " claims " +
                      std::to_string(length) + " bytes, but only " +
                      std::to_string(raw->size() - offset) + " follow");
      }
      images.emplace_back(raw->data() + offset, length);
      offset += length;
    }
  } else {
    for (const std::string& image : input.contents().bytes_contents()) {
      // A parsed message is below 2 GiB, so every entry fits.
      images.emplace_back(image.data(), static_cast<uint32_t>(image.size()));
    }
  }
  // For BYTES the shape counts encoded images, not pixels: shape [4] needs four elements.
  if (images.size() != element_count) {
    return Refuse(name + ": holds " + std::to_string(images.size()) +
                  " BYTES elements, but shape " + ShapeText(input.shape()) +
                  " takes " + std::to_string(element_count));
  }
  // An image input adds nothing to tensors_.views, so its batch carries the model's input index
  // itself.
  batches_.views.emplace_back(index, std::move(images));
  return grpc::Status::OK;
}

}  // namespace serving
}  // namespace quarvel
