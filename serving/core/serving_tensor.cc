#include "serving/core/serving_tensor.h"

#include <algorithm>
#include <array>
#include <limits>
#include <string>

#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {

namespace {

struct DataTypePair {
  inference::DataType engine;
  qv_serving::DataType protocol;
};

// The one table of both translation directions, so the two can never drift
// apart. Every engine and every protocol value appears exactly once.
constexpr std::array<DataTypePair, 13> kDataTypePairs = {{
    {inference::kTypeUnknown, qv_serving::QV_UNKNOWN},
    {inference::kTypeBool, qv_serving::QV_BOOL},
    {inference::kTypeInt8, qv_serving::QV_INT8},
    {inference::kTypeInt16, qv_serving::QV_INT16},
    {inference::kTypeInt32, qv_serving::QV_INT32},
    {inference::kTypeInt64, qv_serving::QV_INT64},
    {inference::kTypeUint8, qv_serving::QV_UINT8},
    {inference::kTypeUint16, qv_serving::QV_UINT16},
    {inference::kTypeUint32, qv_serving::QV_UINT32},
    {inference::kTypeUint64, qv_serving::QV_UINT64},
    {inference::kTypeFloat16, qv_serving::QV_FLOAT16},
    {inference::kTypeFloat32, qv_serving::QV_FLOAT32},
    {inference::kTypeFloat64, qv_serving::QV_FLOAT64},
}};

// The largest element count a shape may describe.
constexpr int64_t kMaxElementCount = std::numeric_limits<int32_t>::max();

// Every indexed accessor of the adapters reports an index past the end here,
// once, and the caller answers with its neutral value.
bool IndexInRange(size_t index, size_t size) {
  if (index < size) {
    return true;
  }
  SERVING_LOG_ERROR << "visit invalid index " << index << " total size "
                    << size;
  return false;
}

}  // namespace

inference::DataType ToEngineDataType(int protocol_type) {
  const auto pair = std::find_if(kDataTypePairs.begin(), kDataTypePairs.end(),
                                 [protocol_type](const DataTypePair& p) {
                                   return p.protocol == protocol_type;
                                 });
  if (pair == kDataTypePairs.end()) {
    SERVING_LOG_WARNING << "failed to get data type, undefined data type "
                        << protocol_type;
    return inference::kTypeUnknown;
  }
  return pair->engine;
}

qv_serving::DataType ToProtocolDataType(inference::DataType engine_type) {
  const auto pair = std::find_if(
      kDataTypePairs.begin(), kDataTypePairs.end(),
      [engine_type](const DataTypePair& p) { return p.engine == engine_type; });
  if (pair == kDataTypePairs.end()) {
    SERVING_LOG_WARNING << "failed to set data type, undefined data type "
                        << static_cast<uint32_t>(engine_type);
    return qv_serving::QV_UNKNOWN;
  }
  return pair->protocol;
}

inference::DataType ServingTensor::data_type() const {
  return ToEngineDataType(tensor_.tensor_type());
}

void ServingTensor::set_data_type(inference::DataType type) {
  tensor_.set_tensor_type(ToProtocolDataType(type));
}

std::vector<int64_t> ServingTensor::shape() const {
  const auto& dims = tensor_.tensor_shape().dims();
  return std::vector<int64_t>(dims.begin(), dims.end());
}

// Division instead of multiplication keeps the running count from ever
// overflowing, whatever the dims.
bool IsReplyShape(const std::vector<int64_t>& dims, int64_t* bad_dim) {
  int64_t element_count = 1;
  for (const int64_t dim : dims) {
    if (dim <= 0 || kMaxElementCount / dim < element_count) {
      *bad_dim = dim;
      return false;
    }
    element_count *= dim;
  }
  return true;
}

void ServingTensor::set_shape(const std::vector<int64_t>& dims) {
  qv_serving::TensorShape* shape = tensor_.mutable_tensor_shape();
  shape->Clear();
  int64_t bad_dim = 0;
  if (!IsReplyShape(dims, &bad_dim)) {
    SERVING_LOG_ERROR << "failed to set shape, invalid dim num " << bad_dim;
    return;
  }
  shape->mutable_dims()->Add(dims.begin(), dims.end());
}

const void* ServingTensor::data() const { return tensor_.data().data(); }

size_t ServingTensor::data_size() const { return tensor_.data().size(); }

bool ServingTensor::resize_data(size_t size) {
  std::string* buffer = tensor_.mutable_data();
  if (buffer == nullptr) {
    SERVING_LOG_ERROR << "invalid buffer data";
    return false;
  }
  buffer->resize(size);
  return true;
}

void* ServingTensor::mutable_data() { return tensor_.mutable_data()->data(); }

size_t ServingImages::batch_size() const { return images_.images_size(); }

bool ServingImages::get(size_t index, const void*& data, uint32_t& size) const {
  if (!IndexInRange(index, batch_size())) {
    return false;
  }
  // In range, so index fits the repeated field's int; an entry fits uint32_t
  // because a parsed message is below 2 GiB.
  const std::string& image = images_.images(static_cast<int>(index));
  data = image.data();
  size = static_cast<uint32_t>(image.size());
  return true;
}

uint32_t ServingImages::input_index() const { return images_.input_index(); }

ServingRequest::ServingRequest(const qv_serving::PredictRequest& request)
    : request_(request) {
  tensors_.reserve(request_.data_size());
  for (const qv_serving::Tensor& tensor : request_.data()) {
    // ServingTensor holds a writable reference because the same class fills
    // the reply's outputs. Request tensors leave this adapter only as
    // const InferTensorBase pointers, and no const operation of ServingTensor
    // writes, so the request is never modified through this cast.
    tensors_.emplace_back(const_cast<qv_serving::Tensor&>(tensor));
  }
}

size_t ServingRequest::size() const { return tensors_.size(); }

const inference::InferTensorBase* ServingRequest::operator[](
    size_t index) const {
  return IndexInRange(index, tensors_.size()) ? &tensors_[index] : nullptr;
}

ServingImagesRequest::ServingImagesRequest(
    const qv_serving::PredictRequest& request)
    : request_(request) {
  images_.reserve(request_.images_size());
  for (const qv_serving::Images& images : request_.images()) {
    images_.emplace_back(images);
  }
}

size_t ServingImagesRequest::size() const { return images_.size(); }

const inference::InferImagesBase* ServingImagesRequest::operator[](
    size_t index) const {
  return IndexInRange(index, images_.size()) ? &images_[index] : nullptr;
}

ServingReply::ServingReply(qv_serving::PredictReply& reply) : reply_(reply) {}

size_t ServingReply::size() const { return tensors_.size(); }

inference::InferTensorBase* ServingReply::operator[](size_t index) {
  return IndexInRange(index, tensors_.size()) ? &tensors_[index] : nullptr;
}

const inference::InferTensorBase* ServingReply::operator[](size_t index) const {
  return IndexInRange(index, tensors_.size()) ? &tensors_[index] : nullptr;
}

// The reply's repeated field keeps each Tensor at a fixed address, so the
// adapters appended earlier keep wrapping their own outputs.
inference::InferTensorBase* ServingReply::add() {
  qv_serving::Tensor* tensor = reply_.add_result();
  if (tensor == nullptr) {
    SERVING_LOG_ERROR << "add new item failed, current total size "
                      << tensors_.size();
    return nullptr;
  }
  tensors_.emplace_back(*tensor);
  return &tensors_.back();
}

void ServingReply::clear() {
  reply_.clear_result();
  tensors_.clear();
}

}  // namespace serving
}  // namespace quarvel
