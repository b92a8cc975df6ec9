// Interface of the inference engine library (libquarvel_inference.so).
//
// The engine runs models and sees requests and replies only through the data
// interfaces below, which the caller implements over its own messages. The
// caller owns every object it passes in; the engine must not keep an
// interface reference, or a pointer obtained from one, past the call that
// received it.
#ifndef QUARVEL_INCLUDE_QV_INFERENCE_H_
#define QUARVEL_INCLUDE_QV_INFERENCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quarvel {
namespace inference {

enum StatusCode : int32_t {
  SUCCESS = 0,
  FAILED = 1,
  INVALID_INPUTS = 2,  // the inputs do not fit the model
};

// Result of an engine operation: a code and a message meant for the user.
class Status {
 public:
  Status(StatusCode code = SUCCESS, std::string message = std::string())
      : code_(code), message_(std::move(message)) {}

  StatusCode code() const { return code_; }
  const std::string& message() const { return message_; }
  bool ok() const { return code_ == SUCCESS; }

 private:
  StatusCode code_;
  std::string message_;
};

// Element type of a tensor as the engine numbers it: the signed integer types
// come before the unsigned ones. Callers with another numbering translate
// through a table, never by casting.
enum DataType : int32_t {
  kTypeUnknown = 0,
  kTypeBool = 1,
  kTypeInt8 = 2,
  kTypeInt16 = 3,
  kTypeInt32 = 4,
  kTypeInt64 = 5,
  kTypeUint8 = 6,
  kTypeUint16 = 7,
  kTypeUint32 = 8,
  kTypeUint64 = 9,
  kTypeFloat16 = 10,
  kTypeFloat32 = 11,
  kTypeFloat64 = 12,
};

// One tensor: element type, shape, and the raw bytes of all elements.
// data_size() is a byte count. An output is filled by resize_data(n) first and
// mutable_data() after; at most data_size() bytes may be written through it.
class InferTensorBase {
 public:
  virtual ~InferTensorBase() {}
  virtual DataType data_type() const = 0;
  virtual void set_data_type(DataType type) = 0;
  virtual std::vector<int64_t> shape() const = 0;
  virtual void set_shape(const std::vector<int64_t>& dims) = 0;
  virtual const void* data() const = 0;
  virtual size_t data_size() const = 0;
  virtual bool resize_data(size_t size) = 0;
  virtual void* mutable_data() = 0;
};

// One batch of encoded images feeding the model input input_index().
class InferImagesBase {
 public:
  virtual size_t batch_size() const = 0;
  // Points data at the encoded bytes of entry index and sets size to their
  // length; false (outputs untouched) when index is not below batch_size().
  virtual bool get(size_t index, const void*& data, uint32_t& size) const = 0;
  virtual uint32_t input_index() const = 0;

 protected:
  ~InferImagesBase() {}
};

// The input tensors of one call, in the order of the model's inputs.
class RequestBase {
 public:
  virtual size_t size() const = 0;
  // Null when index is not below size().
  virtual const InferTensorBase* operator[](size_t index) const = 0;

 protected:
  ~RequestBase() {}
};

// The image batches of one call.
class ImagesRequestBase {
 public:
  virtual size_t size() const = 0;
  // Null when index is not below size().
  virtual const InferImagesBase* operator[](size_t index) const = 0;

 protected:
  ~ImagesRequestBase() {}
};

// The output tensors of one call, appended by add() in output order.
class ReplyBase {
 public:
  virtual size_t size() const = 0;
  virtual InferTensorBase* operator[](size_t index) = 0;
  virtual const InferTensorBase* operator[](size_t index) const = 0;
  // A new, empty output; null when none can be made.
  virtual InferTensorBase* add() = 0;
  virtual void clear() = 0;

 protected:
  ~ReplyBase() {}
};

// What a loaded model declares of one of its inputs or outputs, for callers
// that name and check tensors before a call.
struct TensorDescription {
  std::string name;
  // kTypeUnknown when the model does not declare it.
  DataType data_type = kTypeUnknown;
  // Meaningful only when shape_known; a dim of -1 takes any size.
  std::vector<int64_t> shape;
  bool shape_known = false;
};

// A loaded model as its callers see it.
struct ModelDescription {
  std::string platform;  // such as "pytorch_torchscript"
  // In the order ExecuteModel takes them.
  std::vector<TensorDescription> inputs;
  // In the order ExecuteModel adds them; empty when the model does not fix
  // how many it gives.
  std::vector<TensorDescription> outputs;
};

// A session on one device. Callers serialise LoadModelFromFile and
// ExecuteModel; ReleaseModel and ReleaseDevice are called at shutdown.
class InferSession {
 public:
  // Opens a session on the given device; null on failure (the reason is
  // logged by the engine).
  static std::shared_ptr<InferSession> CreateSession(
      const std::string& device_type, uint32_t device_id);

  virtual Status ReleaseDevice() = 0;
  // On SUCCESS model_id names the loaded model in later calls.
  virtual Status LoadModelFromFile(const std::string& file_name,
                                   uint32_t& model_id) = 0;
  // Harmless for an id that names no loaded model.
  virtual Status ReleaseModel(uint32_t model_id) = 0;
  // Runs the model once on request's tensors and adds every output to reply.
  virtual Status ExecuteModel(uint32_t model_id, const RequestBase& request,
                              ReplyBase& reply) = 0;
  // The same with image batches as inputs. An engine that takes no images
  // keeps this body, which refuses every call.
  virtual Status ExecuteModel(uint32_t /*model_id*/,
                              const ImagesRequestBase& /*images_request*/,
                              const RequestBase& /*request*/,
                              ReplyBase& /*reply*/) {
    return Status(FAILED);
  }

  // Describes the loaded model model_id. Any thread may call it, also while
  // the model runs. An engine that describes nothing keeps this body.
  virtual Status DescribeModel(uint32_t /*model_id*/,
                               ModelDescription& /*description*/) {
    return Status(FAILED, "the engine does not describe its models");
  }

  // The engine's metrics in Prometheus's text format, for the caller's
  // HTTP listener to serve; the engine serves nothing over the network
  // itself. Any thread may call it, also while a model runs. An engine that
  // keeps no metrics keeps this body.
  virtual Status RenderMetrics(std::string& /*text*/) {
    return Status(FAILED, "the engine keeps no metrics");
  }

  virtual ~InferSession() {}
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_INCLUDE_QV_INFERENCE_H_
