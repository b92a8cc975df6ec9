// Random synthetic inputs within a value range, and the ranges refused.
#include "tools/bench/synthetic_input.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace quarvel {
namespace tools {
namespace {

using ::testing::HasSubstr;

// Copies the tensor's raw bytes into typed values; memcpy avoids reading them through a pointer
// that may not be aligned for T. T must be as wide as the tensor's element type, so that the bytes
// divide evenly.
template <typename T>
std::vector<T> Values(const qv_serving::Tensor& tensor) {
  std::vector<T> values(tensor.data().size() / sizeof(T));
  std::memcpy(values.data(), tensor.data().data(), tensor.data().size());
  return values;
}

TEST(SyntheticInputTest, IntegersStayWithinTheRangeAndReachBothEnds) {
  // With 1000 draws over the seven whole numbers from 3 to 9, each is all but certain to turn up.
  // Comparing the sets checks both that none is missing and that none lies outside.
  const absl::StatusOr<qv_serving::Tensor> tensor =
      MakeSyntheticTensor({1000}, qv_serving::QV_INT64, Fill::kRandom, 7, ValueRange{3, 9});
  ASSERT_TRUE(tensor.ok()) << tensor.status();
  const std::vector<int64_t> values = Values<int64_t>(*tensor);
  const std::set<int64_t> seen(values.begin(), values.end());
  EXPECT_EQ(seen, std::set<int64_t>({3, 4, 5, 6, 7, 8, 9}));

  const absl::StatusOr<qv_serving::Tensor> small =
      MakeSyntheticTensor({500}, qv_serving::QV_UINT8, Fill::kRandom, 7, ValueRange{250, 255});
  ASSERT_TRUE(small.ok()) << small.status();
  // Only the low end needs a check, as a uint8_t cannot exceed 255.
  for (const uint8_t value : Values<uint8_t>(*small)) EXPECT_GE(value, 250);
}

// Unlike the integer ranges, a float range leaves out its high end: 2 may be drawn, 3 may not.
TEST(SyntheticInputTest, FloatsStayWithinTheHalfOpenRange) {
  const absl::StatusOr<qv_serving::Tensor> tensor =
      MakeSyntheticTensor({1000}, qv_serving::QV_FLOAT32, Fill::kRandom, 7, ValueRange{2, 3});
  ASSERT_TRUE(tensor.ok()) << tensor.status();
  for (const float value : Values<float>(*tensor)) {
    EXPECT_GE(value, 2);
    EXPECT_LT(value, 3);
  }
}

TEST(SyntheticInputTest, RangesATypeCannotHoldAreRefused) {
  struct Case {
    qv_serving::DataType type;
    ValueRange range;
    const char* message;
  };
  // Each range breaks one rule: 999 is above 255, -129 is one below int8's lowest, 0.5 is not
  // whole, and 2 is above bool's 1. For floats 1:1 holds no value at all, because the high end is
  // excluded.
  const Case cases[] = {
      {qv_serving::QV_UINT8, {0, 999}, "--range 0:999 does not fit uint8: expected whole "
                                       "numbers from 0 to 255"},
      {qv_serving::QV_INT8, {-129, 0}, "does not fit int8"},
      {qv_serving::QV_INT32, {0.5, 3}, "does not fit int32"},
      {qv_serving::QV_BOOL, {0, 2}, "does not fit bool"},
      {qv_serving::QV_FLOAT32, {1, 1}, "--range 1:1 is empty for float32"},
  };
  for (const Case& c : cases) {
    const absl::StatusOr<qv_serving::Tensor> tensor =
        MakeSyntheticTensor({4}, c.type, Fill::kRandom, 1, c.range);
    ASSERT_FALSE(tensor.ok()) << c.message;
    EXPECT_THAT(std::string(tensor.status().message()), HasSubstr(c.message));
  }
}

TEST(SyntheticInputTest, ParsesLowColonHigh) {
  const absl::StatusOr<ValueRange> range = ParseValueRange("-2:1e3");
  ASSERT_TRUE(range.ok()) << range.status();
  EXPECT_EQ(range->low, -2);
  EXPECT_EQ(range->high, 1000);
  // Refused in turn: missing parts, a third part, text that is no number, ends in the wrong order,
  // and ends that are not finite.
  for (const char* text : {"", "5", "1:2:3", "a:b", "5:1", "nan:1", "0:inf"}) {
    EXPECT_FALSE(ParseValueRange(text).ok()) << text;
  }
}

}  // namespace
}  // namespace tools
}  // namespace quarvel
