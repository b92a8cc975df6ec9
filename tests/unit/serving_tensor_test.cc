// The adapters between protocol messages and the engine's data interfaces:
// type translation, shape limits, byte access without copies, bounds, and
// the reply's output list.
#include "serving/core/serving_tensor.h"

#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "qv_log.h"
#include "tests/support/stderr_capture.h"

namespace quarvel {
namespace serving {
namespace {

using inference::DataType;
using testutil::CountOccurrences;
using testutil::StderrCapture;

// Every check of a log line needs the warning and error levels emitted,
// whatever threshold the environment chose.
class AdapterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The threshold is a process-wide value shared with other tests, so the old one is remembered
    // before it is replaced.
    saved_threshold_ = g_qv_submodule_log_levels[kSubmoduleServing];
    g_qv_submodule_log_levels[kSubmoduleServing] = kLogLevelInfo;
  }
  // GoogleTest runs this even after a failed assertion in the test body, so a failing test does
  // not leave its threshold behind for the next one.
  void TearDown() override {
    g_qv_submodule_log_levels[kSubmoduleServing] = saved_threshold_;
  }

 private:
  int saved_threshold_ = 0;
};

// The same element type as each enumeration numbers it. The numbers differ for some types: engine
// 3 corresponds to protocol 4, and engine 6 to protocol 3.
struct TypePair {
  DataType engine;
  qv_serving::DataType protocol;
};

// Written out by value on both sides so a cast between the enumerations, or
// a swapped row, shows up.
const TypePair kTypePairs[] = {
    {DataType(0), qv_serving::DataType(0)},
    {DataType(1), qv_serving::DataType(1)},
    {DataType(2), qv_serving::DataType(2)},
    {DataType(3), qv_serving::DataType(4)},
    {DataType(4), qv_serving::DataType(6)},
    {DataType(5), qv_serving::DataType(8)},
    {DataType(6), qv_serving::DataType(3)},
    {DataType(7), qv_serving::DataType(5)},
    {DataType(8), qv_serving::DataType(7)},
    {DataType(9), qv_serving::DataType(9)},
    {DataType(10), qv_serving::DataType(10)},
    {DataType(11), qv_serving::DataType(11)},
    {DataType(12), qv_serving::DataType(12)},
};

using DataTypeTest = AdapterTest;

TEST_F(DataTypeTest, AllThirteenPairsBothWaysWithoutLogging) {
  StderrCapture capture;
  for (const TypePair& pair : kTypePairs) {
    qv_serving::Tensor tensor;
    // The adapter is made before the type is set, so a correct answer shows that it reads the
    // message at the time of the call rather than a value kept from construction.
    ServingTensor adapter(tensor);
    tensor.set_tensor_type(pair.protocol);
    EXPECT_EQ(adapter.data_type(), pair.engine) << "protocol " << pair.protocol;

    // Puts another type in place first, so for the other rows the check below can pass only if
    // set_data_type really stored something.
    tensor.set_tensor_type(qv_serving::QV_FLOAT64);
    adapter.set_data_type(pair.engine);
    EXPECT_EQ(tensor.tensor_type(), pair.protocol) << "engine " << pair.engine;
  }
  // A lookup that succeeds must stay silent in both directions, over all the pairs.
  EXPECT_EQ(capture.Finish(), "");
}

// 13 lies just past the table and -1 before it. Reading such a type yields the engine's unknown
// type, but the number in the message stays, because reading must not rewrite the request.
TEST_F(DataTypeTest, ProtocolValueOutsideTableWarnsOnceAndKeepsMessage) {
  for (const int value : {13, -1}) {
    qv_serving::Tensor tensor;
    tensor.set_tensor_type(static_cast<qv_serving::DataType>(value));
    const ServingTensor adapter(tensor);
    StderrCapture capture;
    EXPECT_EQ(adapter.data_type(), inference::kTypeUnknown);
    const std::string log = capture.Finish();
    EXPECT_EQ(CountOccurrences(log,
                               "failed to get data type, undefined "
                               "data type " +
                                   std::to_string(value) + "\n"),
              1u)
        << log;
    EXPECT_EQ(static_cast<int>(tensor.tensor_type()), value);
  }
}

// Unlike the read direction, the value is printed as unsigned, so -1 appears as 4294967295, which
// is 2 to the power 32 minus 1. The message starts as QV_INT32 to show that the failed translation
// replaces the old type with QV_UNKNOWN instead of keeping it.
TEST_F(DataTypeTest, EngineValueOutsideTableWarnsUnsignedAndStoresUnknown) {
  const struct {
    int value;
    std::string printed;
  } kCases[] = {{13, "13"}, {-1, "4294967295"}};
  for (const auto& miss : kCases) {
    qv_serving::Tensor tensor;
    tensor.set_tensor_type(qv_serving::QV_INT32);
    ServingTensor adapter(tensor);
    StderrCapture capture;
    adapter.set_data_type(static_cast<DataType>(miss.value));
    const std::string log = capture.Finish();
    EXPECT_EQ(
        CountOccurrences(log, "failed to set data type, undefined data type " +
                                  miss.printed + "\n"),
        1u)
        << log;
    EXPECT_EQ(tensor.tensor_type(), qv_serving::QV_UNKNOWN);
  }
}

// For a product over the limit, offending_dim is the dim whose multiplication crossed it, not the
// largest one. With {65536, 32768} the first dim passes and the second takes the count to
// 2147483648, so 32768 is named.
struct ShapeCase {
  std::string label;
  std::vector<int64_t> dims;
  bool accepted;
  int64_t offending_dim;  // named in the error line when rejected
};

void PrintTo(const ShapeCase& shape_case, std::ostream* os) {
  *os << shape_case.label;
}

// Takes WithParamInterface instead of TestWithParam, because AdapterTest already derives from Test
// and a second Test base would make the class ambiguous.
class SetShapeTest : public AdapterTest,
                     public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(SetShapeTest, AcceptsOnlyPositiveDimsWithinTheElementLimit) {
  const ShapeCase& shape_case = GetParam();
  qv_serving::Tensor tensor;
  // A previous shape is never restored by a rejected one.
  tensor.mutable_tensor_shape()->add_dims(7);
  ServingTensor adapter(tensor);

  StderrCapture capture;
  adapter.set_shape(shape_case.dims);
  const std::string log = capture.Finish();

  // The shape is present after a rejection as well, just without dims. Both outcomes therefore
  // discard the 7 set above.
  EXPECT_TRUE(tensor.has_tensor_shape());
  if (shape_case.accepted) {
    EXPECT_EQ(adapter.shape(), shape_case.dims);
    EXPECT_EQ(log, "");
  } else {
    EXPECT_EQ(tensor.tensor_shape().dims_size(), 0);
    EXPECT_EQ(CountOccurrences(
                  log, "failed to set shape, invalid dim num " +
                           std::to_string(shape_case.offending_dim) + "\n"),
              1u)
        << log;
  }
}

// The limit is 2147483647 elements in total. 65535 times 32768 is 2147450880 and passes, while
// 65536 times 32768 is one element too many. 4294967296 squared is 2 to the power 64, which would
// wrap to 0 in 64 bits, so a check made after multiplying would accept it.
INSTANTIATE_TEST_SUITE_P(
    Cases, SetShapeTest,
    ::testing::Values(
        ShapeCase{"Empty", {}, true, 0},
        ShapeCase{"Ordinary", {2, 3, 224, 224}, true, 0},
        ShapeCase{"ZeroDim", {2, 0, 3}, false, 0},
        ShapeCase{"NegativeDim", {-1, 3}, false, -1},
        ShapeCase{"JustUnderTheLimit", {65535, 32768}, true, 0},
        ShapeCase{"OneElementOverTheLimit", {65536, 32768}, false, 32768},
        ShapeCase{"LargestSingleDim", {2147483647}, true, 0},
        ShapeCase{"SingleDimOverTheLimit", {2147483648}, false, 2147483648},
        ShapeCase{"ProductWouldOverflowInt64",
                  {4294967296, 4294967296},
                  false,
                  4294967296},
        ShapeCase{"OnesDoNotCount", {1, 1, 2147483647, 1}, true, 0}),
    [](const ::testing::TestParamInfo<ShapeCase>& info) {
      return info.param.label;
    });

TEST(ServingTensorTest, AbsentShapeReadsEmpty) {
  qv_serving::Tensor tensor;
  EXPECT_TRUE(ServingTensor(tensor).shape().empty());
  // Reading goes through an adapter over a mutable message, so this makes sure the getter does not
  // create the shape as a side effect.
  EXPECT_FALSE(tensor.has_tensor_shape());
}

TEST(ServingTensorTest, DataPointsIntoTheMessage) {
  qv_serving::Tensor tensor;
  // The explicit length fixes the size at 4 whatever the bytes are, as a tensor's data is binary
  // and not text.
  tensor.set_data(std::string("\x01\x02\x03\x04", 4));
  const ServingTensor adapter(tensor);
  // Equal addresses, not just equal contents, prove that no copy is made.
  EXPECT_EQ(adapter.data(), tensor.data().data());
  EXPECT_EQ(adapter.data_size(), 4u);
}

TEST(ServingTensorTest, ResizeGrowsWithZerosAndShrinksFromTheTail) {
  qv_serving::Tensor tensor;
  tensor.set_data("abcd");
  ServingTensor adapter(tensor);

  ASSERT_TRUE(adapter.resize_data(8));
  // The length 8 is needed in the expected string, since without it the literal would end at the
  // first null and lose the zero bytes.
  EXPECT_EQ(tensor.data(), std::string("abcd\0\0\0\0", 8));
  ASSERT_TRUE(adapter.resize_data(2));
  EXPECT_EQ(tensor.data(), "ab");
  ASSERT_TRUE(adapter.resize_data(0));
  EXPECT_EQ(tensor.data(), "");
  EXPECT_EQ(adapter.data_size(), 0u);
}

TEST(ServingTensorTest, MutableDataWritesStraightIntoTheMessage) {
  qv_serving::Tensor tensor;
  ServingTensor adapter(tensor);
  // An empty field still gives a usable pointer.
  EXPECT_NE(adapter.mutable_data(), nullptr);

  // Resizing comes before taking the pointer, because growing the field may move its bytes and
  // leave an earlier pointer invalid.
  ASSERT_TRUE(adapter.resize_data(3));
  void* bytes = adapter.mutable_data();
  EXPECT_EQ(bytes, tensor.data().data());
  std::memcpy(bytes, "xyz", 3);
  EXPECT_EQ(tensor.data(), "xyz");
  EXPECT_EQ(adapter.data(), bytes);
}

// An adapter owns no tensor contents. A copy refers to the same message, so a type set through one
// is seen through the other.
TEST(ServingTensorTest, CopiesViewTheSameMessage) {
  qv_serving::Tensor tensor;
  ServingTensor adapter(tensor);
  ServingTensor copy = adapter;
  copy.set_data_type(inference::kTypeFloat32);
  EXPECT_EQ(adapter.data_type(), inference::kTypeFloat32);
  EXPECT_EQ(tensor.tensor_type(), qv_serving::QV_FLOAT32);
}

using ServingImagesTest = AdapterTest;

TEST_F(ServingImagesTest, GetHandsOutTheEntriesInPlace) {
  qv_serving::Images images;
  images.add_images("first");
  // Two bytes, a null and one that is not valid text, check that the size comes from the field and
  // not from a search for a terminator.
  images.add_images(std::string("\0\xFF", 2));
  images.set_input_index(4);
  const ServingImages adapter(images);

  EXPECT_EQ(adapter.batch_size(), 2u);
  EXPECT_EQ(adapter.input_index(), 4u);
  for (size_t i = 0; i < 2; ++i) {
    const void* data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(adapter.get(i, data, size));
    EXPECT_EQ(data, images.images(static_cast<int>(i)).data());
    EXPECT_EQ(size, images.images(static_cast<int>(i)).size());
  }
}

// The index is a size_t. Cut to 32 bits, 4294967296 would become 0, a valid index in a list of one
// image, and the call would wrongly succeed.
TEST_F(ServingImagesTest, IndexPastTheEndFailsWithOutputsUntouched) {
  const struct {
    int image_count;
    size_t index;
    std::string line;
  } kCases[] = {
      {0, 0, "visit invalid index 0 total size 0\n"},
      {1, 1, "visit invalid index 1 total size 1\n"},
      // Compared in full width: this must not wrap to 0.
      {1, 4294967296u, "visit invalid index 4294967296 total size 1\n"},
  };
  for (const auto& miss : kCases) {
    qv_serving::Images images;
    for (int i = 0; i < miss.image_count; ++i) {
      images.add_images("img");
    }
    const ServingImages adapter(images);
    // The address of a local and the odd size 77 act as marks that get could not produce by
    // chance, so a write to either output on failure is noticed.
    const char kSentinel = 0;
    const void* data = &kSentinel;
    uint32_t size = 77;
    StderrCapture capture;
    EXPECT_FALSE(adapter.get(miss.index, data, size));
    const std::string log = capture.Finish();
    EXPECT_EQ(CountOccurrences(log, miss.line), 1u) << log;
    EXPECT_EQ(data, &kSentinel);
    EXPECT_EQ(size, 77u);
  }
}

// Expects the out-of-range line for index on a list of size entries, once.
void ExpectInvalidIndexLogged(const std::string& log, size_t index,
                              size_t size) {
  // The newline belongs to the searched text. Without it, "total size 3" would also match a line
  // ending in "total size 30".
  EXPECT_EQ(
      CountOccurrences(log, "visit invalid index " + std::to_string(index) +
                                " total size " + std::to_string(size) + "\n"),
      1u)
      << log;
}

using RequestAdapterTest = AdapterTest;

TEST_F(RequestAdapterTest, EmptyRequestHasNoEntries) {
  const qv_serving::PredictRequest request;
  const ServingRequest tensors(request);
  const ServingImagesRequest images(request);
  EXPECT_EQ(tensors.size(), 0u);
  EXPECT_EQ(images.size(), 0u);

  StderrCapture capture;
  EXPECT_EQ(tensors[0], nullptr);
  EXPECT_EQ(images[0], nullptr);
  const std::string log = capture.Finish();
  // Each of the two adapters logs its own failed lookup with the same wording, hence two lines.
  EXPECT_EQ(CountOccurrences(log, "visit invalid index 0 total size 0\n"), 2u)
      << log;
}

TEST_F(RequestAdapterTest, TensorsInOrderReadInPlace) {
  qv_serving::PredictRequest request;
  // The lengths 1, 2 and 3 differ by position, so the size check of i + 1 below also reveals
  // tensors returned in the wrong order.
  for (const char* bytes : {"a", "bb", "ccc"}) {
    qv_serving::Tensor* tensor = request.add_data();
    tensor->set_data(bytes);
    tensor->set_tensor_type(qv_serving::QV_UINT8);
  }
  // A snapshot of the whole request, compared at the end to show that wrapping and reading it,
  // including a failed lookup, changes nothing.
  const std::string before = request.SerializeAsString();
  const ServingRequest adapter(request);

  ASSERT_EQ(adapter.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const inference::InferTensorBase* tensor = adapter[i];
    ASSERT_NE(tensor, nullptr);
    EXPECT_EQ(tensor->data(), request.data(static_cast<int>(i)).data().data());
    EXPECT_EQ(tensor->data_size(), i + 1);
    EXPECT_EQ(tensor->data_type(), inference::kTypeUint8);
  }
  StderrCapture capture;
  EXPECT_EQ(adapter[3], nullptr);
  ExpectInvalidIndexLogged(capture.Finish(), 3, 3);
  EXPECT_EQ(request.SerializeAsString(), before);
}

TEST_F(RequestAdapterTest, ImageBatchesKeepOrderAndInputIndex) {
  qv_serving::PredictRequest request;
  // The input indices 2, 0, 1 deliberately differ from the positions 0, 1, 2, so an adapter that
  // sorted the batches or returned the position would be caught.
  for (const uint32_t input_index : {2u, 0u, 1u}) {
    qv_serving::Images* images = request.add_images();
    images->set_input_index(input_index);
    images->add_images("img" + std::to_string(input_index));
  }
  const ServingImagesRequest adapter(request);

  ASSERT_EQ(adapter.size(), 3u);
  const uint32_t kExpectedIndices[] = {2, 0, 1};
  for (size_t i = 0; i < 3; ++i) {
    ASSERT_NE(adapter[i], nullptr);
    EXPECT_EQ(adapter[i]->input_index(), kExpectedIndices[i]);
    const void* data = nullptr;
    uint32_t size = 0;
    ASSERT_TRUE(adapter[i]->get(0, data, size));
    EXPECT_EQ(data, request.images(static_cast<int>(i)).images(0).data());
  }
  StderrCapture capture;
  EXPECT_EQ(adapter[3], nullptr);
  ExpectInvalidIndexLogged(capture.Finish(), 3, 3);
}

using ServingReplyTest = AdapterTest;

TEST_F(ServingReplyTest, AddGivesStableViewsOfNewOutputs) {
  qv_serving::PredictReply reply;
  ServingReply adapter(reply);

  // Callers may keep the pointers that add returns while they add more outputs. The test holds the
  // first three and checks them again after the list has grown.
  std::vector<inference::InferTensorBase*> added;
  for (int i = 0; i < 3; ++i) {
    added.push_back(adapter.add());
    ASSERT_NE(added.back(), nullptr);
  }
  EXPECT_EQ(adapter.size(), 3u);
  ASSERT_EQ(reply.result_size(), 3);
  // A new output is completely empty: it takes no bytes when serialized and has no shape, so
  // whoever fills it must set type, shape and data.
  for (const qv_serving::Tensor& tensor : reply.result()) {
    EXPECT_EQ(tensor.ByteSizeLong(), 0u);
    EXPECT_FALSE(tensor.has_tensor_shape());
  }

  // A const reference selects the const overload of the index operator, which must hand out the
  // same object as the other one.
  const ServingReply& read_only = adapter;
  EXPECT_EQ(adapter[1], added[1]);
  EXPECT_EQ(read_only[1], added[1]);

  // Many more outputs: the first adapters have not moved and still reach
  // their own tensors.
  for (int i = 0; i < 100; ++i) {
    // A hundred more outputs would force a contiguous list of adapters to move its elements
    // several times and so expose pointers that do not stay valid.
    ASSERT_NE(adapter.add(), nullptr);
  }
  for (size_t i = 0; i < added.size(); ++i) {
    EXPECT_EQ(adapter[i], added[i]) << i;
  }
  // Writing through the old pointers shows that they still reach their own tensors. Output 1,
  // lying between the two changed ones, must stay empty.
  added[0]->set_data_type(inference::kTypeInt64);
  ASSERT_TRUE(added[2]->resize_data(5));
  EXPECT_EQ(reply.result(0).tensor_type(), qv_serving::QV_INT64);
  EXPECT_EQ(reply.result(2).data().size(), 5u);
  EXPECT_EQ(reply.result(1).ByteSizeLong(), 0u);
}

TEST_F(ServingReplyTest, IndexPastTheEndGivesNullInBothOverloads) {
  qv_serving::PredictReply reply;
  ServingReply adapter(reply);
  const ServingReply& read_only = adapter;
  ASSERT_NE(adapter.add(), nullptr);

  EXPECT_NE(adapter[0], nullptr);
  StderrCapture capture;
  EXPECT_EQ(adapter[1], nullptr);
  EXPECT_EQ(read_only[1], nullptr);
  const std::string log = capture.Finish();
  // One line from each overload, so neither returns null silently.
  EXPECT_EQ(CountOccurrences(log, "visit invalid index 1 total size 1\n"), 2u)
      << log;
}

TEST_F(ServingReplyTest, OutputsOutliveTheAdapter) {
  qv_serving::PredictReply reply;
  {
    // The inner scope destroys the adapter before the checks, so what is read afterwards can come
    // from the reply alone.
    ServingReply adapter(reply);
    inference::InferTensorBase* output = adapter.add();
    ASSERT_NE(output, nullptr);
    output->set_data_type(inference::kTypeFloat32);
    output->set_shape({2, 2});
    // Four floats of 4 bytes each, matching the 2 by 2 shape. The data has to be resized first, as
    // mutable_data gives no more room than the field already has.
    ASSERT_TRUE(output->resize_data(16));
    const float values[] = {1.0f, 2.0f, 3.0f, 4.0f};
    std::memcpy(output->mutable_data(), values, sizeof(values));
  }
  ASSERT_EQ(reply.result_size(), 1);
  const qv_serving::Tensor& output = reply.result(0);
  EXPECT_EQ(output.tensor_type(), qv_serving::QV_FLOAT32);
  ASSERT_EQ(output.tensor_shape().dims_size(), 2);
  EXPECT_EQ(output.tensor_shape().dims(0), 2);
  EXPECT_EQ(output.tensor_shape().dims(1), 2);
  ASSERT_EQ(output.data().size(), 16u);
  float third = 0;
  // Byte 8 is where the third float begins. memcpy is used because the bytes of a string need not
  // be aligned for a float.
  std::memcpy(&third, output.data().data() + 8, sizeof(third));
  EXPECT_EQ(third, 3.0f);
}

TEST_F(ServingReplyTest, ClearEmptiesBothAndStartsOver) {
  qv_serving::PredictReply reply;
  ServingReply adapter(reply);
  ASSERT_NE(adapter.add(), nullptr);
  ASSERT_NE(adapter.add(), nullptr);

  // Clearing has to empty the adapter's list and the reply together. If one of them kept its
  // entries, the next add would pair an adapter with a tensor at another position.
  adapter.clear();
  EXPECT_EQ(adapter.size(), 0u);
  EXPECT_EQ(reply.result_size(), 0);

  inference::InferTensorBase* first = adapter.add();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(adapter[0], first);
  // Written through the new pointer and read from result(0) below, which shows that the first
  // output after a clear is again bound to the first tensor.
  first->set_data_type(inference::kTypeBool);
  ASSERT_EQ(reply.result_size(), 1);
  EXPECT_EQ(reply.result(0).tensor_type(), qv_serving::QV_BOOL);
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
