// Running models on tensor inputs: element types, output structures, and
// what the engine refuses or fails on, and how it reports each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "qv_inference.h"
#include "script_models.h"

namespace quarvel {
namespace inference {
namespace test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class EngineTensorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    session_ = InferSession::CreateSession("Oribex", 0);
    ASSERT_NE(session_, nullptr);
  }

  uint32_t Load(const std::string& source) {
    uint32_t id = 0;
    const Status status =
        session_->LoadModelFromFile(SaveScriptModel(source), id);
    EXPECT_TRUE(status.ok()) << status.message();
    return id;
  }

  // Runs `source` on `inputs`, keeping what the engine logged.
  Status Run(const std::string& source, std::vector<TestTensor> inputs,
             TestReply* reply, std::string* log = nullptr) {
    const uint32_t id = Load(source);
    TestRequest request(std::move(inputs));
    StderrCapture capture;
    const Status status = session_->ExecuteModel(id, request, *reply);
    if (log != nullptr) *log = capture.Text();
    return status;
  }

  ScopedEnv devices_{"QUARVEL_VISIBLE_DEVICES", std::nullopt};
  std::shared_ptr<InferSession> session_;
};

template <typename T>
std::vector<uint8_t> BytesOf(const std::vector<T>& values) {
  return TestTensor::Of(kTypeUnknown, {}, values).Bytes();
}

struct ElementTypeCase {
  const char* name;
  DataType type;
  std::vector<uint8_t> bytes;      // four elements
  std::vector<double> as_float64;  // the same four as torch converts them
};

class EngineElementTypeTest
    : public EngineTensorTest,
      public ::testing::WithParamInterface<ElementTypeCase> {};

// The float64 copy shows that torch saw the values, not only the bytes: a
// type mapped to the wrong torch type would still pass bytes through intact.
TEST_P(EngineElementTypeTest, RoundTripsExactly) {
  const ElementTypeCase& c = GetParam();
  TestReply reply;
  const Status status = Run("def forward(self, x):\n    return x, x.double()\n",
                            {TestTensor(c.type, {2, 2}, c.bytes)}, &reply);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply.outputs[0].data_type(), c.type);
  EXPECT_THAT(reply.outputs[0].shape(), ElementsAreArray({2, 2}));
  EXPECT_EQ(reply.outputs[0].Bytes(), c.bytes);
  EXPECT_EQ(reply.outputs[1].data_type(), kTypeFloat64);
  EXPECT_EQ(reply.outputs[1].Values<double>(), c.as_float64);
}

constexpr int64_t kAbove2To53 = (int64_t{1} << 53) + 1;

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineElementTypeTest,
    ::testing::Values(
        ElementTypeCase{"Bool", kTypeBool, {1, 0, 1, 1}, {1, 0, 1, 1}},
        ElementTypeCase{"Int8",
                        kTypeInt8,
                        BytesOf<int8_t>({-128, 127, 0, -1}),
                        {-128, 127, 0, -1}},
        ElementTypeCase{"Int16",
                        kTypeInt16,
                        BytesOf<int16_t>({-32768, 32767, 1, -1}),
                        {-32768, 32767, 1, -1}},
        ElementTypeCase{"Int32",
                        kTypeInt32,
                        BytesOf<int32_t>({INT32_MIN, INT32_MAX, 7, -7}),
                        {INT32_MIN, INT32_MAX, 7, -7}},
        ElementTypeCase{
            "Int64",
            kTypeInt64,
            BytesOf<int64_t>({kAbove2To53, -kAbove2To53 - 2, INT64_MAX,
                              INT64_MIN}),
            {static_cast<double>(kAbove2To53),
             static_cast<double>(-kAbove2To53 - 2),
             static_cast<double>(INT64_MAX), static_cast<double>(INT64_MIN)}},
        ElementTypeCase{
            "Uint8", kTypeUint8, {0, 255, 128, 1}, {0, 255, 128, 1}},
        // 1, -2, the largest half and the smallest subnormal half.
        ElementTypeCase{"Float16",
                        kTypeFloat16,
                        BytesOf<uint16_t>({0x3C00, 0xC000, 0x7BFF, 0x0001}),
                        {1, -2, 65504, std::ldexp(1.0, -24)}},
        ElementTypeCase{"Float32",
                        kTypeFloat32,
                        BytesOf<float>({1.5f, -0.25f, 3.4e38f, 1e-45f}),
                        {1.5, -0.25, static_cast<double>(3.4e38f),
                         static_cast<double>(1e-45f)}},
        ElementTypeCase{
            "Float64",
            kTypeFloat64,
            BytesOf<double>({M_PI, -1e308, 5e-324,
                             static_cast<double>(kAbove2To53)}),
            {M_PI, -1e308, 5e-324, static_cast<double>(kAbove2To53)}}),
    [](const ::testing::TestParamInfo<ElementTypeCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(EngineTensorTest, Int64ArithmeticStaysExactAbove2To53) {
  TestReply reply;
  const Status status =
      Run("def forward(self, x):\n    return x + 1\n",
          {TestTensor::Of<int64_t>(kTypeInt64, {3},
                                   {kAbove2To53, INT64_MAX - 1, -kAbove2To53})},
          &reply);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(
      reply.outputs[0].Values<int64_t>(),
      (std::vector<int64_t>{kAbove2To53 + 1, INT64_MAX, -kAbove2To53 + 1}));
}

TEST_F(EngineTensorTest, ScalarsGoBothWaysWithAnEmptyShape) {
  TestReply reply;
  const Status status =
      Run("def forward(self, x):\n    return x * 2, x.sum()\n",
          {TestTensor::Of<float>(kTypeFloat32, {}, {1.5f})}, &reply);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(reply.size(), 2u);
  for (const TestTensor& output : reply.outputs) {
    EXPECT_THAT(output.shape(), IsEmpty());
  }
  EXPECT_EQ(reply.outputs[0].Values<float>(), std::vector<float>{3.0f});
  EXPECT_EQ(reply.outputs[1].Values<float>(), std::vector<float>{1.5f});
}

TEST_F(EngineTensorTest, EmptyInputsAreAccepted) {
  TestReply reply;
  const Status status = Run("def forward(self, x):\n    return x.sum(0) + 1\n",
                            {TestTensor(kTypeFloat32, {0, 3}, {})}, &reply);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_THAT(reply.outputs[0].shape(), ElementsAreArray({3}));
  EXPECT_EQ(reply.outputs[0].Values<float>(), (std::vector<float>{1, 1, 1}));
}

TEST_F(EngineTensorTest, NonContiguousOutputsAreWrittenInLogicalOrder) {
  TestReply reply;
  const Status status =
      Run("def forward(self, x):\n    return x.t()\n",
          {TestTensor::Of<int32_t>(kTypeInt32, {2, 3}, {1, 2, 3, 4, 5, 6})},
          &reply);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_THAT(reply.outputs[0].shape(), ElementsAreArray({3, 2}));
  EXPECT_EQ(reply.outputs[0].Values<int32_t>(),
            (std::vector<int32_t>{1, 4, 2, 5, 3, 6}));
}

// Misaligned inputs are copied before torch sees them; aligned ones are
// handed over in place, which a model that writes into its input shows.
TEST_F(EngineTensorTest, MisalignedInputsAreReadCorrectly) {
  const std::string source = "def forward(self, x):\n    return x * 2\n";
  for (size_t offset : {1, 3, 4}) {
    SCOPED_TRACE(offset);
    TestReply reply;
    Status status = Run(
        source,
        {TestTensor::Of<int64_t>(kTypeInt64, {2}, {kAbove2To53, -3}, offset)},
        &reply);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(reply.outputs[0].Values<int64_t>(),
              (std::vector<int64_t>{2 * kAbove2To53, -6}));

    TestReply float_reply;
    status =
        Run(source,
            {TestTensor::Of<double>(kTypeFloat64, {2}, {1.25, -3.5}, offset)},
            &float_reply);
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(float_reply.outputs[0].Values<double>(),
              (std::vector<double>{2.5, -7.0}));
  }
}

TEST_F(EngineTensorTest, AlignedInputsAreViewedNotCopied) {
  const uint32_t id =
      Load("def forward(self, x):\n    x.add_(1)\n    return x * 1\n");
  TestRequest request({TestTensor::Of<float>(kTypeFloat32, {2}, {1, 2}),
                       TestTensor::Of<float>(kTypeFloat32, {2}, {1, 2}, 1)});
  for (size_t i = 0; i < request.tensors.size(); ++i) {
    TestRequest one({request.tensors[i]});
    TestReply reply;
    ASSERT_TRUE(session_->ExecuteModel(id, one, reply).ok());
    EXPECT_EQ(reply.outputs[0].Values<float>(), (std::vector<float>{2, 3}));
    // The in-place add reached the request's bytes only without a copy.
    EXPECT_EQ(one.tensors[0].Values<float>(),
              i == 0 ? (std::vector<float>{2, 3}) : (std::vector<float>{1, 2}));
  }
}

struct OutputsCase {
  const char* name;
  const char* result;  // forward's return expression over x = [1, 2]
  std::vector<std::vector<float>> expected;
};

class EngineOutputsTest : public EngineTensorTest,
                          public ::testing::WithParamInterface<OutputsCase> {};

TEST_P(EngineOutputsTest, AreFlattenedInOrder) {
  const OutputsCase& c = GetParam();
  TestReply reply;
  const Status status =
      Run(std::string("def forward(self, x):\n    return ") + c.result + "\n",
          {TestTensor::Of<float>(kTypeFloat32, {2}, {1, 2})}, &reply);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(reply.size(), c.expected.size());
  for (size_t i = 0; i < c.expected.size(); ++i) {
    EXPECT_EQ(reply.outputs[i].data_type(), kTypeFloat32) << "output " << i;
    EXPECT_THAT(reply.outputs[i].shape(), ElementsAreArray({2}));
    EXPECT_EQ(reply.outputs[i].Values<float>(), c.expected[i])
        << "output " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineOutputsTest,
    ::testing::Values(
        OutputsCase{"Tensor", "x + 1", {{2, 3}}},
        OutputsCase{"Tuple", "x, x + 1", {{1, 2}, {2, 3}}},
        OutputsCase{"List", "[x, x * 2, x - 1]", {{1, 2}, {2, 4}, {0, 1}}},
        // Insertion order, not key order.
        OutputsCase{"Dict",
                    "{'z': x, 'a': x * 3, 'm': x * 4}",
                    {{1, 2}, {3, 6}, {4, 8}}},
        OutputsCase{"NestedDepthFirst",
                    "(x, (x + 1, [x + 2])), x + 3",
                    {{1, 2}, {2, 3}, {3, 4}, {4, 5}}},
        OutputsCase{"DictOfTuples",
                    "{'b': (x, x + 1), 'a': (x + 2,)}",
                    {{1, 2}, {2, 3}, {3, 4}}}),
    [](const ::testing::TestParamInfo<OutputsCase>& info) {
      return std::string(info.param.name);
    });

struct RefusalCase {
  const char* name;
  std::vector<TestTensor> inputs;  // for a model adding two tensors
  std::vector<std::string> fragments;
};

class EngineRefusalTest : public EngineTensorTest,
                          public ::testing::WithParamInterface<RefusalCase> {};

// The refusal is logged once, at warning level, with the client's message:
// the daemon's own error line for the call does not carry it.
TEST_P(EngineRefusalTest, AnswersInvalidInputsWithAWarningNotAnError) {
  const RefusalCase& c = GetParam();
  TestReply reply;
  std::string log;
  const Status status = Run("def forward(self, a, b):\n    return a + b\n",
                            c.inputs, &reply, &log);
  EXPECT_EQ(status.code(), INVALID_INPUTS) << status.message();
  for (const std::string& fragment : c.fragments) {
    EXPECT_THAT(status.message(), HasSubstr(fragment));
  }
  EXPECT_THAT(status.message(), Not(HasSubstr("\n")));
  EXPECT_EQ(reply.size(), 0u);
  EXPECT_THAT(ErrorLines(log), IsEmpty());
  EXPECT_THAT(WarningLines(log),
              ElementsAre(HasSubstr("inputs refused: " + status.message())));
}

TestTensor Floats(std::vector<int64_t> shape, size_t byte_count) {
  return TestTensor(kTypeFloat32, std::move(shape),
                    std::vector<uint8_t>(byte_count));
}

const TestTensor kPair = TestTensor::Of<float>(kTypeFloat32, {2}, {1, 2});

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineRefusalTest,
    ::testing::Values(
        RefusalCase{"TooFewInputs",
                    {kPair},
                    {"the model takes 2 inputs", "has 1 tensor"}},
        RefusalCase{"TooManyInputs",
                    {kPair, kPair, kPair},
                    {"the model takes 2 inputs", "has 3 tensors"}},
        RefusalCase{
            "UnknownType",
            {TestTensor(kTypeUnknown, {2}, std::vector<uint8_t>(8)), kPair},
            {"input 0", "element type unknown", "expected one of bool"}},
        RefusalCase{"Uint16",
                    {kPair, TestTensor(kTypeUint16, {2}, {0, 1, 0, 1})},
                    {"input 1", "element type uint16"}},
        RefusalCase{"Uint32",
                    {kPair, TestTensor(kTypeUint32, {1}, {0, 1, 0, 1})},
                    {"input 1", "element type uint32"}},
        RefusalCase{
            "Uint64",
            {kPair, TestTensor(kTypeUint64, {1}, std::vector<uint8_t>(8))},
            {"input 1", "element type uint64"}},
        RefusalCase{"TypeOutsideTheEnumeration",
                    {TestTensor(static_cast<DataType>(42), {1}, {0}), kPair},
                    {"input 0", "element type 42 (undefined)"}},
        RefusalCase{"TooFewBytes",
                    {Floats({2, 3}, 20), kPair},
                    {"input 0", "20 bytes, expected 24", "[2, 3]", "float32"}},
        RefusalCase{"TooManyBytes",
                    {kPair, Floats({2, 3}, 28)},
                    {"input 1", "28 bytes, expected 24"}},
        RefusalCase{"NoBytesForAScalar",
                    {Floats({}, 0), kPair},
                    {"input 0", "0 bytes, expected 4", "[]"}},
        RefusalCase{"NegativeDim",
                    {Floats({2, -1}, 0), kPair},
                    {"input 0", "dim 1 is -1"}},
        RefusalCase{"ElementCountOverflows",
                    {Floats({1 << 30, 1 << 30, 1 << 30}, 0), kPair},
                    {"input 0", "overflows"}},
        RefusalCase{"ByteCountOverflows",
                    {TestTensor(kTypeFloat64, {int64_t{1} << 61}, {}), kPair},
                    {"input 0", "overflows"}},
        RefusalCase{"ZeroDimHidingAnOverflow",
                    {Floats({0, int64_t{1} << 62, 8}, 0), kPair},
                    {"input 0", "overflows"}},
        RefusalCase{
            "BoolByteOtherThanZeroOrOne",
            {TestTensor(kTypeBool, {3}, {1, 0, 2}),
             TestTensor(kTypeBool, {3}, {1, 1, 1})},
            {"input 0", "element 2", "byte value 2", "expected 0 or 1"}},
        RefusalCase{"ShapesTheModelCannotAdd",
                    {TestTensor::Of<float>(kTypeFloat32, {3}, {1, 2, 3}),
                     TestTensor::Of<float>(kTypeFloat32, {4}, {1, 2, 3, 4})},
                    {"the model failed on these inputs",
                     "The size of tensor a (3) must match the size of tensor "
                     "b (4)"}},
        RefusalCase{"RankTheModelCannotBroadcast",
                    {Floats({2, 3}, 24), Floats({4, 1}, 16)},
                    {"the model failed on these inputs",
                     "must match the size of tensor b (4)"}}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) {
      return std::string(info.param.name);
    });

struct FailureCase {
  const char* name;
  const char* source;
  std::vector<std::string> fragments;
};

class EngineFailureTest : public EngineTensorTest,
                          public ::testing::WithParamInterface<FailureCase> {};

// A FAILED answer reaches the client without its message, so the engine
// logs it; the reply is left empty even when earlier outputs were written.
TEST_P(EngineFailureTest, AnswersFailedWithAnEmptyReplyAndLogsWhy) {
  const FailureCase& c = GetParam();
  TestReply reply;
  std::string log;
  const Status status =
      Run(c.source, {TestTensor::Of<float>(kTypeFloat32, {2}, {1, 2})}, &reply,
          &log);
  EXPECT_EQ(status.code(), FAILED) << status.message();
  for (const std::string& fragment : c.fragments) {
    EXPECT_THAT(status.message(), HasSubstr(fragment));
  }
  EXPECT_EQ(reply.size(), 0u);
  const std::vector<std::string> errors = ErrorLines(log);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr(status.message()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineFailureTest,
    ::testing::Values(
        FailureCase{"ZeroDimAfterAGoodOutput",
                    "def forward(self, x):\n    return x, x[0:0]\n",
                    {"output 1", "shape [0]", "cannot carry"}},
        // 2^32 elements from a broadcast view of two floats: refused before
        // anything is materialised.
        FailureCase{"TooManyElements",
                    "def forward(self, x):\n"
                    "    return x.reshape([2, 1]).expand([2, 1 << 31])\n",
                    {"output 0", "[2, 2147483648]", "cannot carry"}},
        FailureCase{"BFloat16",
                    // TorchScript spells dtypes as numbers; 15 is bfloat16.
                    "def forward(self, x):\n    return x, x.to(15)\n",
                    {"output 1", "BFloat16"}},
        FailureCase{"Complex",
                    "def forward(self, x):\n"
                    "    return torch.view_as_complex(x.reshape([1, 2]))\n",
                    {"output 0", "ComplexFloat"}},
        FailureCase{"OutOfMemory",
                    "def forward(self, x):\n"
                    "    return torch.zeros([1 << 50])\n",
                    {"ran out of memory", "can't allocate memory"}}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace test
}  // namespace inference
}  // namespace quarvel
