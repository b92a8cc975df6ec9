// Test-side implementations of the engine's data interfaces over plain
// buffers, and small helpers the engine tests share.
#ifndef QUARVEL_ENGINE_TESTS_ENGINE_TEST_SUPPORT_H_
#define QUARVEL_ENGINE_TESTS_ENGINE_TEST_SUPPORT_H_

#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "qv_inference.h"

namespace quarvel {
namespace inference {
namespace test {

// A tensor over its own byte buffer. Its set_shape refuses what the
// daemon's reply refuses (a dim below 1, more than 2147483647 elements) in
// the daemon's way, by leaving the shape empty.
class TestTensor : public InferTensorBase {
 public:
  TestTensor() = default;
  // `offset` puts the bytes that far into the buffer, to make misaligned
  // inputs.
  TestTensor(DataType type, std::vector<int64_t> shape,
             std::vector<uint8_t> bytes, size_t offset = 0);

  template <typename T>
  static TestTensor Of(DataType type, std::vector<int64_t> shape,
                       const std::vector<T>& values, size_t offset = 0) {
    std::vector<uint8_t> bytes(values.size() * sizeof(T));
    if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return TestTensor(type, std::move(shape), std::move(bytes), offset);
  }

  // The bytes as values of T; empty when they do not divide into T.
  template <typename T>
  std::vector<T> Values() const {
    if (size_ % sizeof(T) != 0) return {};
    std::vector<T> values(size_ / sizeof(T));
    if (size_ > 0) std::memcpy(values.data(), data(), size_);
    return values;
  }
  std::vector<uint8_t> Bytes() const;

  DataType data_type() const override { return type_; }
  void set_data_type(DataType type) override { type_ = type; }
  std::vector<int64_t> shape() const override { return shape_; }
  void set_shape(const std::vector<int64_t>& dims) override;
  const void* data() const override { return buffer_.data() + offset_; }
  size_t data_size() const override { return size_; }
  bool resize_data(size_t size) override;
  void* mutable_data() override { return buffer_.data() + offset_; }

 private:
  DataType type_ = kTypeUnknown;
  std::vector<int64_t> shape_;
  std::vector<uint8_t> buffer_;
  size_t offset_ = 0;
  size_t size_ = 0;
};

class TestRequest : public RequestBase {
 public:
  TestRequest() = default;
  explicit TestRequest(std::vector<TestTensor> tensors)
      : tensors(std::move(tensors)) {}
  size_t size() const override { return tensors.size(); }
  const InferTensorBase* operator[](size_t index) const override {
    return index < tensors.size() ? &tensors[index] : nullptr;
  }

  std::vector<TestTensor> tensors;
};

class TestImages : public InferImagesBase {
 public:
  TestImages(uint32_t input_index, std::vector<std::string> images)
      : images(std::move(images)), index(input_index) {}
  size_t batch_size() const override { return images.size(); }
  bool get(size_t i, const void*& data, uint32_t& size) const override;
  uint32_t input_index() const override { return index; }

  std::vector<std::string> images;
  uint32_t index;
};

class TestImagesRequest : public ImagesRequestBase {
 public:
  explicit TestImagesRequest(std::vector<TestImages> batches)
      : batches(std::move(batches)) {}
  size_t size() const override { return batches.size(); }
  const InferImagesBase* operator[](size_t index) const override {
    return index < batches.size() ? &batches[index] : nullptr;
  }

  std::vector<TestImages> batches;
};

// Outputs sit in a deque, so pointers from add() stay valid.
class TestReply : public ReplyBase {
 public:
  size_t size() const override { return outputs.size(); }
  InferTensorBase* operator[](size_t index) override {
    return index < outputs.size() ? &outputs[index] : nullptr;
  }
  const InferTensorBase* operator[](size_t index) const override {
    return index < outputs.size() ? &outputs[index] : nullptr;
  }
  InferTensorBase* add() override { return &outputs.emplace_back(); }
  void clear() override { outputs.clear(); }

  std::deque<TestTensor> outputs;
};

// Sets (or, given nullopt, unsets) an environment variable for the life of
// the object, restoring its previous state after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Collects what the process writes to standard error, where the logging
// library writes its records, while it lives.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string Text() const;

 private:
  int saved_fd_ = -1;
  int capture_fd_ = -1;
};

// The error-level records in `log` (lines with " ERROR ").
std::vector<std::string> ErrorLines(const std::string& log);

// The warning-level records in `log` (lines with " WARNING ").
std::vector<std::string> WarningLines(const std::string& log);

// A file under a directory of its own that is removed when the process
// exits; each call names a new file.
std::string TempFilePath(const std::string& stem);

// Ends the process at once with `status`, as std::_Exit does (no static
// destructors, no waiting for other threads: what a death test's child
// needs when threads of the engine still run), but first removes what
// TempFilePath made, which std::_Exit alone would leave behind.
[[noreturn]] void ExitNow(int status);

}  // namespace test
}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_TESTS_ENGINE_TEST_SUPPORT_H_
