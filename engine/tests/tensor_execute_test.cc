// Running models on tensor inputs: element types, output structures, and
// what the engine refuses or fails on, and how it reports each.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "qv_inference.h"
#include "script_models.h"
#include "session_fixture.h"

namespace quarvel {
namespace inference {
namespace test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

class EngineTensorTest : public SessionFixture {
 protected:
  uint32_t Load(const std::string& source) {
    return LoadOrFail(SaveScriptModel(source));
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

// Names the case in a failure message instead of its bytes.
void PrintTo(const ElementTypeCase& c, std::ostream* out) { *out << c.name; }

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

constexpr char kKeptInputWarning[] = "keeps a reference to an input";

struct KeptInputCase {
  const char* name;
  const char* source;  // keeps (a view of) x in self.last, answers the last
  StatusCode first_code;
  std::vector<float> kept_of_first;
};

// Names the case in a failure message instead of its bytes.
void PrintTo(const KeptInputCase& c, std::ostream* out) { *out << c.name; }

class EngineKeptInputTest
    : public EngineTensorTest,
      public ::testing::WithParamInterface<KeptInputCase> {};

// The request's bytes are overwritten and freed after the first call, as
// the daemon's transport frees them; the second call's answer must still be
// what the model kept of the first. One warning is logged for the model.
TEST_P(EngineKeptInputTest, StaysValidAfterTheRequestIsFreed) {
  const KeptInputCase& c = GetParam();
  uint32_t id = 0;
  ASSERT_TRUE(
      session_->LoadModelFromFile(SaveScriptModel(c.source, {"last"}), id)
          .ok());
  StderrCapture capture;
  for (const std::vector<float>& values :
       {std::vector<float>{1, 2, 3, 4}, std::vector<float>{5, 6, 7, 8}}) {
    auto request = std::make_unique<TestRequest>(std::vector<TestTensor>{
        TestTensor::Of<float>(kTypeFloat32, {4}, values)});
    TestReply reply;
    const Status status = session_->ExecuteModel(id, *request, reply);
    std::memset(request->tensors[0].mutable_data(), 0xff, 4 * sizeof(float));
    request.reset();
    if (values[0] == 1) {
      EXPECT_EQ(status.code(), c.first_code) << status.message();
      continue;
    }
    ASSERT_TRUE(status.ok()) << status.message();
    ASSERT_EQ(reply.size(), 1u);
    EXPECT_EQ(reply.outputs[0].Values<float>(), c.kept_of_first);
  }
  const std::string log = capture.Text();
  EXPECT_EQ(log.find(kKeptInputWarning), log.rfind(kKeptInputWarning));
  EXPECT_THAT(log, HasSubstr(kKeptInputWarning));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineKeptInputTest,
    ::testing::Values(
        KeptInputCase{"Input",
                      "def forward(self, x):\n"
                      "    previous = self.last\n"
                      "    self.last = x\n"
                      "    return previous\n",
                      SUCCESS,
                      {1, 2, 3, 4}},
        KeptInputCase{"ViewOfTheInput",
                      "def forward(self, x):\n"
                      "    previous = self.last\n"
                      "    self.last = x[1:]\n"
                      "    return previous\n",
                      SUCCESS,
                      {2, 3, 4}},
        // Kept, then the forward raises: the first call is refused.
        KeptInputCase{"KeptBeforeAnError",
                      "def forward(self, x):\n"
                      "    previous = self.last\n"
                      "    self.last = x\n"
                      "    if bool(x[0] > 4):\n"
                      "        return previous\n"
                      "    return x + torch.ones([5])\n",
                      INVALID_INPUTS,
                      {1, 2, 3, 4}}),
    [](const ::testing::TestParamInfo<KeptInputCase>& info) {
      return std::string(info.param.name);
    });

// Outputs that view the input leave with the reply: nothing is kept.
TEST_F(EngineTensorTest, InputsOnlyReturnedAreNotTakenForKept) {
  const uint32_t id = Load("def forward(self, x):\n    return x, x[1:]\n");
  StderrCapture capture;
  for (int call = 0; call < 3; ++call) {
    TestRequest request({TestTensor::Of<float>(kTypeFloat32, {2}, {1, 2})});
    TestReply reply;
    ASSERT_TRUE(session_->ExecuteModel(id, request, reply).ok());
  }
  EXPECT_THAT(capture.Text(), Not(HasSubstr(kKeptInputWarning)));
}

struct OutputsCase {
  const char* name;
  const char* result;  // forward's return expression over x = [1, 2]
  std::vector<std::vector<float>> expected;
};

// Names the case in a failure message instead of its bytes.
void PrintTo(const OutputsCase& c, std::ostream* out) { *out << c.name; }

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

// Names the case in a failure message instead of its bytes.
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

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

struct ModelErrorCase {
  const char* name;
  // of forward(self, x), for x = [1, 2]; a forward must return a tensor
  // on some path to load
  const char* body;
  std::string message;
};

// Names the case in a failure message instead of its bytes.
void PrintTo(const ModelErrorCase& c, std::ostream* out) { *out << c.name; }

class EngineModelErrorTest
    : public EngineTensorTest,
      public ::testing::WithParamInterface<ModelErrorCase> {};

// The client reads the model's error whole, with its type.
TEST_P(EngineModelErrorTest, ReachesTheClientWithItsType) {
  const ModelErrorCase& c = GetParam();
  TestReply reply;
  const Status status =
      Run(std::string("def forward(self, x):\n") + c.body,
          {TestTensor::Of<float>(kTypeFloat32, {2}, {1, 2})}, &reply);
  EXPECT_EQ(status.code(), INVALID_INPUTS);
  EXPECT_EQ(status.message(), "the model failed on these inputs: " + c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineModelErrorTest,
    ::testing::Values(
        ModelErrorCase{"ValueError",
                       "    if bool(x[0] > 0):\n"
                       "        raise ValueError('x: expected [N, 4]')\n"
                       "    return x\n",
                       "ValueError: x: expected [N, 4]"},
        ModelErrorCase{"MultiLine",
                       "    if bool(x[0] > 0):\n"
                       "        raise ValueError('line one\\nline two\\n')\n"
                       "    return x\n",
                       "ValueError: line one\nline two"},
        // libtorch itself ends the message at its first NUL byte: its
        // interpreter rebuilds messages from what(), a C string.
        ModelErrorCase{"NulByte",
                       "    if bool(x[0] > 0):\n"
                       "        raise ValueError('a' + chr(0) + 'b')\n"
                       "    return x\n",
                       "ValueError: a"},
        ModelErrorCase{"Assert",
                       "    assert bool(x.sum() > 100), 'too small'\n"
                       "    return x\n",
                       "AssertionError: too small"},
        ModelErrorCase{"Operation",
                       "    y = x * 2\n"
                       "    return y + torch.ones([3])\n",
                       "RuntimeError: The size of tensor a (2) must match the "
                       "size of tensor b (3) at non-singleton dimension 0"}),
    [](const ::testing::TestParamInfo<ModelErrorCase>& info) {
      return std::string(info.param.name);
    });

// A message that would not fit a client's metadata is cut in the engine,
// and says so; a shape of thousands of dims is shortened so that the
// reason for a refusal stays in view.
TEST_F(EngineTensorTest, LongMessagesAreBounded) {
  TestReply reply;
  Status status =
      Run("def forward(self, x):\n"
          "    s = 'x'\n"
          "    for i in range(17):\n"
          "        s = s + s\n"
          "    if bool(x[0] > 0):\n"
          "        raise ValueError(s)\n"
          "    return x\n",
          {TestTensor::Of<float>(kTypeFloat32, {2}, {1, 2})}, &reply);
  EXPECT_EQ(status.code(), INVALID_INPUTS);
  EXPECT_EQ(status.message().size(), 1024u);
  EXPECT_THAT(status.message(),
              HasSubstr("the model failed on these inputs: ValueError: xxx"));
  EXPECT_THAT(status.message(), HasSubstr("x... [cut, 131118 bytes in all]"));

  status = Run("def forward(self, x):\n    return x\n",
               {Floats(std::vector<int64_t>(3000, 2), 4)}, &reply);
  EXPECT_EQ(status.code(), INVALID_INPUTS);
  EXPECT_THAT(status.message(),
              HasSubstr("input 0 has shape [2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, "
                        "2, 2, 2, 2, 2, ... 2984 more, 3000 dims in all] of "
                        "float32, whose size overflows"));
}

struct FailureCase {
  const char* name;
  const char* source;
  std::vector<std::string> fragments;
};

// Names the case in a failure message instead of its bytes.
void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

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
        // Broadcast views (stride 0) of a few bytes: refused by their byte
        // counts before anything is materialised. 2^32 float32 elements;
        // 2^31 elements; 2^31 - 1 bytes, which their framing takes over the
        // limit; and two outputs of 2^30 bytes each.
        FailureCase{"TooManyElements",
                    "def forward(self, x):\n"
                    "    return x.reshape([2, 1]).expand([2, 1 << 31])\n",
                    {"output 0 is [2, 2147483648] of float32, 17179869184 "
                     "bytes",
                     "more than the 2147483647 bytes a reply can carry"}},
        FailureCase{"ExpandTo2To31",
                    "def forward(self, x):\n"
                    "    return x[0:1].expand([1 << 31])\n",
                    {"output 0 is [2147483648] of float32, 8589934592 bytes"}},
        FailureCase{"ExpandTo2To31LessOneBytes",
                    // TorchScript spells dtypes as numbers; 0 is uint8.
                    "def forward(self, x):\n"
                    "    return x[0:1].to(0).expand([2147483647])\n",
                    {"take 2147483727 bytes with their framing",
                     "output 0 is [2147483647] of uint8, 2147483647 bytes"}},
        FailureCase{"TwoOutputsOver2GiB",
                    "def forward(self, x):\n"
                    "    y = x[0:1].to(0).expand([1 << 30])\n"
                    "    return x, (y, y)\n",
                    {"3 output(s) take 2147483896 bytes",
                     "output 0 is [2] of float32, 8 bytes; output 1 is "
                     "[1073741824] of uint8, 1073741824 bytes; output 2"}},
        FailureCase{"MetaDevice",
                    "def forward(self, x):\n"
                    "    return x, x.to(device=torch.device('meta'))\n",
                    {"output 1", "on device meta, expected cpu"}},
        FailureCase{"Sparse",
                    "def forward(self, x):\n    return x.to_sparse()\n",
                    {"output 0", "layout Sparse", "expected a dense"}},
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
