// The variants a model can serve in: the check of their outputs against the
// plain model's, the models that must be served plain, and the setting that
// turns the variants off.
#include <ATen/ATen.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "env_settings.h"
#include "model/element_types.h"
#include "model/output_match.h"
#include "model/torch_model.h"
#include "qv_inference.h"
#include "script_models.h"
#include "session_fixture.h"

namespace quarvel {
namespace inference {
namespace test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

struct MatchCase {
  const char* name;
  at::Tensor expected;
  at::Tensor actual;
  const char* difference;  // empty when they match
};

// Names the case in a failure message instead of its bytes.
void PrintTo(const MatchCase& c, std::ostream* out) { *out << c.name; }

class OutputsMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(OutputsMatchTest, ComparesAsStated) {
  const MatchCase& c = GetParam();
  std::string difference;
  double share = -1;
  const bool matched = OutputsMatch({c.expected}, {c.actual}, kOutputTolerance,
                                    &difference, &share);
  if (*c.difference == '\0') {
    EXPECT_TRUE(matched) << difference;
    EXPECT_LE(share, kOutputTolerance);
  } else {
    EXPECT_FALSE(matched);
    EXPECT_THAT(difference, HasSubstr(c.difference));
  }
}

// [0, 10, -20, 5]: the largest magnitude is 20, so the tolerance allows a
// move of 2e-4 on any element.
at::Tensor Floats() { return at::tensor({0.0f, 10.0f, -20.0f, 5.0f}); }
at::Tensor FloatsMovedBy(float move) {
  return at::tensor({move, 10.0f, -20.0f, 5.0f});
}
constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Cases, OutputsMatchTest,
    ::testing::Values(
        MatchCase{"Equal", Floats(), Floats(), ""},
        // Relative to the largest magnitude, not to each element: 0 moved
        // by 1e-4 is well within 1e-5 of 20.
        MatchCase{"WithinTolerance", Floats(), FloatsMovedBy(1e-4f), ""},
        MatchCase{"OverTolerance", Floats(), FloatsMovedBy(3e-4f),
                  "output 0 moved by 1.5e-05 of its largest magnitude"},
        MatchCase{"SameNaNs", at::tensor({kNan, 1.0f}),
                  at::tensor({kNan, 1.0f}), ""},
        MatchCase{"NaNElsewhere", at::tensor({kNan, 1.0f}),
                  at::tensor({1.0f, kNan}), "NaN in other places"},
        MatchCase{"InfinityOfOtherSign", at::tensor({kInf, 1.0f}),
                  at::tensor({-kInf, 1.0f}), "infinities in other places"},
        MatchCase{"ZerosAgainstTiny", at::zeros({3}),
                  at::tensor({0.0f, 1e-30f, 0.0f}), "moved by inf"},
        MatchCase{"Float64", Floats().to(at::kDouble),
                  FloatsMovedBy(3e-4f).to(at::kDouble), "moved by"},
        MatchCase{"ComplexImaginaryPart",
                  at::complex(at::ones({2}), at::zeros({2})),
                  at::complex(at::ones({2}), at::full({2}, 0.5)), "moved by"},
        // Integers and bools exactly, however large their values.
        MatchCase{"IntegerOffByOne", at::tensor({1000000, 7}),
                  at::tensor({1000000, 8}), "holds other values"},
        MatchCase{"BoolFlipped", at::tensor({1, 0}).to(at::kBool),
                  at::tensor({1, 1}).to(at::kBool), "holds other values"},
        MatchCase{"OtherType", at::tensor({1, 2}), at::tensor({1.0f, 2.0f}),
                  "is Float instead of Int"},
        MatchCase{"OtherShape", at::zeros({2, 3}), at::zeros({3, 2}),
                  "has shape [3, 2] instead of [2, 3]"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OutputsMatch, RefusesAnotherOutputCount) {
  std::string difference;
  EXPECT_FALSE(OutputsMatch({Floats(), Floats()}, {Floats()}, kOutputTolerance,
                            &difference, nullptr));
  EXPECT_EQ(difference, "1 outputs instead of 2");
}

// A float32 [2, 3, 8, 8] input over `values`, the shape the convolution and
// batch norm model is called with.
constexpr size_t kConvBnInputSize = 2 * 3 * 8 * 8;
InputView ConvBnInput(const std::vector<float>& values) {
  InputView input;
  input.type = FindElementType(c10::ScalarType::Float);
  input.shape = {2, 3, 8, 8};
  input.data = values.data();
  input.byte_count = values.size() * sizeof(float);
  return input;
}

// Each variant libtorch makes of a convolution, batch norm and linear layer
// gives what the plain model gives, within the tolerance, on random
// inputs: if freezing or the inference rewrites moved the outputs further,
// the engine would refuse them, and this test would fail first.
TEST(ModelVariants, MatchThePlainModelWithinTheTolerance) {
  std::shared_ptr<TorchModel> model;
  ASSERT_TRUE(TorchModel::Load(SaveConvBnModel(), &model).ok());
  std::vector<float> zeros(kConvBnInputSize, 0.0f);
  const InputView input = ConvBnInput(zeros);
  std::string skipped;
  std::vector<std::string> failures;
  model->AddOptimizedVariants({input}, &skipped, &failures);
  EXPECT_THAT(skipped, IsEmpty());
  EXPECT_THAT(failures, IsEmpty());
  ASSERT_EQ(model->variant_count(), 4u);
  EXPECT_EQ(model->variant_name(1), "frozen");
  EXPECT_EQ(model->variant_name(2), "frozen + optimized");
  EXPECT_EQ(model->variant_name(3), "frozen + optimized, channels-last");
  for (size_t i = 1; i < model->variant_count(); ++i) {
    double share = -1;
    const Status status = model->CheckVariant(i, {input}, &share);
    EXPECT_TRUE(status.ok())
        << model->variant_name(i) << ": " << status.message();
    EXPECT_GE(share, 0.0) << model->variant_name(i);
    EXPECT_LE(share, kOutputTolerance) << model->variant_name(i);
  }
}

class EngineVariantTest : public SessionFixture {
 protected:
  // The float outputs of one call of model `id` on `values` of `shape`.
  std::vector<float> Call(uint32_t id, const std::vector<int64_t>& shape,
                          const std::vector<float>& values) {
    TestReply reply;
    TestRequest request({TestTensor::Of<float>(kTypeFloat32, shape, values)});
    const Status status = session_->ExecuteModel(id, request, reply);
    EXPECT_TRUE(status.ok()) << status.message();
    return status.ok() ? reply.outputs.at(0).Values<float>()
                       : std::vector<float>();
  }

  ScopedEnv optimize_{kOptimizeVariable, std::nullopt};
};

std::vector<float> Ramp(size_t count) {
  std::vector<float> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = std::sin(0.37f * i);
  return values;
}

// The served outputs, whatever variant serves, are the plain model's
// within the tolerance; with QUARVEL_OPTIMIZE=off the model serves plain.
TEST_F(EngineVariantTest, ServesWhatThePlainModelComputes) {
  const std::string path = SaveConvBnModel();
  std::string log;
  const uint32_t chosen = LoadOrFail(path, &log);
  EXPECT_THAT(log, HasSubstr("model " + path + " serves "));
  EXPECT_THAT(log, HasSubstr("frozen + optimized "));
  EXPECT_THAT(WarningLines(log), IsEmpty());

  ScopedEnv off(kOptimizeVariable, "off");
  const uint32_t plain = LoadOrFail(path, &log);
  EXPECT_THAT(log, HasSubstr("model " + path +
                             " serves plain: QUARVEL_OPTIMIZE is off"));

  const std::vector<float> input = Ramp(3 * 3 * 8 * 8);
  const std::vector<float> expected = Call(plain, {3, 3, 8, 8}, input);
  const std::vector<float> served = Call(chosen, {3, 3, 8, 8}, input);
  ASSERT_THAT(served, SizeIs(expected.size()));
  float largest = 0;
  for (float value : expected) largest = std::max(largest, std::abs(value));
  for (size_t i = 0; i < served.size(); ++i) {
    EXPECT_NEAR(served[i], expected[i], kOutputTolerance * largest) << i;
  }
}

TEST_F(EngineVariantTest, AnUnknownSettingIsAnErrorAndLeavesVariantsOn) {
  ScopedEnv typo(kOptimizeVariable, "no");
  std::string log;
  LoadOrFail(SaveConvBnModel(), &log);
  EXPECT_THAT(log, HasSubstr("QUARVEL_OPTIMIZE=\"no\" is neither on nor off; "
                             "using the default on"));
  EXPECT_THAT(log, HasSubstr("frozen + optimized "));
}

// A model that counts its calls in an attribute, set in a method forward
// calls: a frozen copy would hold the count as a constant.
TEST_F(EngineVariantTest, AModelThatSetsItsAttributesServesPlainAndKeepsState) {
  const std::string path = SaveCountingModel(
      "def bump(self):\n"
      "    self.calls += 1\n"
      "def forward(self, x):\n"
      "    self.bump()\n"
      "    return x * 0 + self.calls\n",
      R"({"format_version": 1,
          "inputs": [{"name": "x", "type": "QV_FLOAT32", "shape": [-1]}],
          "outputs": [{"name": "calls", "type": "QV_FLOAT32", "shape": [-1]}]})");
  std::string log;
  const uint32_t id = LoadOrFail(path, &log);
  EXPECT_THAT(log, HasSubstr("model " + path + " serves plain"));
  EXPECT_THAT(log, HasSubstr("no frozen variant is made, since its method bump "
                             "sets attribute calls"));
  EXPECT_THAT(WarningLines(log), IsEmpty());
  const std::vector<float> first = Call(id, {1}, {0});
  const std::vector<float> second = Call(id, {1}, {0});
  ASSERT_THAT(first, SizeIs(1));
  ASSERT_THAT(second, SizeIs(1));
  EXPECT_GT(first[0], 1);
  EXPECT_EQ(second[0], first[0] + 1);
}

// Freezing itself fails, so no variant is made: the model serves plain,
// and says why in one warning.
TEST_F(EngineVariantTest, AModelThatCannotBeFrozenServesPlainWithOneWarning) {
  const std::string path = SaveUnfreezableModel();
  std::string log;
  const uint32_t id = LoadOrFail(path, &log);
  const std::vector<std::string> warnings = WarningLines(log);
  ASSERT_THAT(warnings, SizeIs(1)) << log;
  EXPECT_THAT(warnings[0],
              HasSubstr("model " + path +
                        " serves plain; optimized variants left out: frozen: "
                        "libtorch cannot freeze it ("));
  EXPECT_THAT(log, HasSubstr("model " + path + " serves plain"));
  const std::vector<float> input = Ramp(2 * 3 * 3);
  const std::vector<float> served = Call(id, {1, 2, 3, 3}, input);
  ASSERT_THAT(served, SizeIs(input.size()));
  for (size_t i = 0; i < served.size(); ++i) {
    EXPECT_FLOAT_EQ(served[i], input[i] + 1) << i;
  }
}

struct BrokenVariantCase {
  const char* name;
  const char* source;
  const char* warning;  // a part of the one warning
  bool serves_plain;
};

// Names the case in a failure message instead of its bytes.
void PrintTo(const BrokenVariantCase& c, std::ostream* out) { *out << c.name; }

class EngineBrokenVariantTest
    : public EngineVariantTest,
      public ::testing::WithParamInterface<BrokenVariantCase> {};

// A variant that fails where plain runs, or that gives other outputs, is
// left out with one warning; the model serves, and answers as plain does.
TEST_P(EngineBrokenVariantTest, IsLeftOutWithOneWarning) {
  const BrokenVariantCase& c = GetParam();
  const std::string path = SaveSignedModel(c.source, R"({"format_version": 1,
      "inputs": [{"name": "x", "type": "QV_FLOAT32", "shape": [-1, 2, 2, 2]}],
      "outputs": [{"name": "y", "type": "QV_FLOAT32", "shape": [-1, 8]}]})");
  std::string log;
  const uint32_t id = LoadOrFail(path, &log);
  const std::vector<std::string> warnings = WarningLines(log);
  ASSERT_THAT(warnings, SizeIs(1)) << log;
  EXPECT_THAT(warnings[0], HasSubstr("model " + path + " serves "));
  EXPECT_THAT(warnings[0], HasSubstr(c.warning));
  if (c.serves_plain) {
    EXPECT_THAT(warnings[0], HasSubstr(" serves plain;"));
  }
  const std::vector<float> served = Call(id, {1, 2, 2, 2}, Ramp(8));
  ASSERT_THAT(served, SizeIs(8));
  EXPECT_NEAR(served[7], Ramp(8)[7], 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineBrokenVariantTest,
    ::testing::Values(
        // view needs the dims in their stored order, which channels-last
        // inputs do not keep.
        BrokenVariantCase{"FailsToRun",
                          "def forward(self, x):\n"
                          "    return x.view(x.shape[0], 8)\n",
                          "channels-last: it failed where the plain model ran",
                          false},
        // Noise differs between any two runs, so no variant matches.
        BrokenVariantCase{"DiffersFromPlain",
                          "def forward(self, x):\n"
                          "    return (x + torch.rand_like(x)).view(-1, 8)\n",
                          "frozen: its outputs differ from the plain model's",
                          true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace test
}  // namespace inference
}  // namespace quarvel
