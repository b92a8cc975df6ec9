// Reading and ranking element values: binary16 decoding, formatting that
// round-trips, and top-K ordering with ties and NaN.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tools/client/top_k.h"
#include "tools/common/tensor_values.h"

namespace quarvel {
namespace tools {
namespace {

// Copies the values' memory as it stands. The number of values is not checked against dims, which
// the last top-K test relies on. Bools are passed as uint8_t because std::vector<bool> has no
// data().
template <typename T>
qv_serving::Tensor TensorOf(qv_serving::DataType type, std::vector<int64_t> dims,
                            const std::vector<T>& values) {
  qv_serving::Tensor tensor;
  tensor.set_tensor_type(type);
  for (int64_t dim : dims) tensor.mutable_tensor_shape()->add_dims(dim);
  tensor.set_data(std::string(reinterpret_cast<const char*>(values.data()),
                              values.size() * sizeof(T)));
  return tensor;
}

TEST(HalfToFloatTest, DecodesEveryClassOfValue) {
  struct Case { uint16_t bits; float value; };
  // 0x3555 has exponent 13 and fraction 341, so it is 2^(13-15) * (1 + 341/1024) = 0.333251953125.
  // 0x0001 and 0x03ff are the smallest and largest subnormals, 2^-24 and 1023 * 2^-24, which have
  // no implied leading 1.
  const Case cases[] = {
      {0x0000, 0.0f},        {0x3c00, 1.0f},         {0xc000, -2.0f},
      {0x3555, 0.333251953125f}, {0x7bff, 65504.0f},  {0x0001, 5.9604645e-08f},
      {0x03ff, 6.0975552e-05f},  {0x7c00, INFINITY},  {0xfc00, -INFINITY},
  };
  for (const Case& c : cases) EXPECT_EQ(HalfToFloat(c.bits), c.value) << std::hex << c.bits;
  // NaN is unequal to itself and -0 equals +0, so neither can be checked by the equality used for
  // the table.
  EXPECT_TRUE(std::isnan(HalfToFloat(0x7e00)));
  EXPECT_TRUE(std::signbit(HalfToFloat(0x8000)));
}

TEST(FormatElementTest, ExactDigitsReadBackTheSameValue) {
  // 16777217 is 2^24 + 1, which a float rounds to 16777216; the comparison is with the stored
  // value. -1e-38f is subnormal.
  const std::vector<float> floats = {0.1f, 1.0f / 3.0f, 16777217.0f, -1e-38f};
  qv_serving::Tensor tensor = TensorOf(qv_serving::QV_FLOAT32, {4}, floats);
  for (size_t i = 0; i < floats.size(); ++i) {
    EXPECT_EQ(std::strtof(FormatElement(tensor, i, FloatDigits::kExact).c_str(), nullptr), floats[i]);
  }
  const std::vector<double> doubles = {0.1, 1.0 / 3.0};
  qv_serving::Tensor wide = TensorOf(qv_serving::QV_FLOAT64, {2}, doubles);
  for (size_t i = 0; i < doubles.size(); ++i) {
    EXPECT_EQ(std::strtod(FormatElement(wide, i, FloatDigits::kExact).c_str(), nullptr), doubles[i]);
  }
}

TEST(FormatElementTest, IntegersAndBoolsAreShownAsNumbersAtFullWidth) {
  // int8_t is a character type, so streaming it directly would print a character instead of -128.
  EXPECT_EQ(FormatElement(TensorOf<int8_t>(qv_serving::QV_INT8, {1}, {-128}), 0,
                          FloatDigits::kReadable), "-128");
  // The largest uint64_t, 2^64 - 1, would be changed by a detour through double or a signed type.
  EXPECT_EQ(FormatElement(TensorOf<uint64_t>(qv_serving::QV_UINT64, {1}, {18446744073709551615u}),
                          0, FloatDigits::kReadable), "18446744073709551615");
  // Reads the second element: a nonzero byte such as 7 counts as true, not just 1.
  EXPECT_EQ(FormatElement(TensorOf<uint8_t>(qv_serving::QV_BOOL, {2}, {0, 7}), 1,
                          FloatDigits::kReadable), "true");
}

std::vector<size_t> Indices(const std::vector<ScoredClass>& row) {
  std::vector<size_t> indices;
  for (const ScoredClass& scored : row) indices.push_back(scored.index);
  return indices;
}

TEST(TopKTest, RanksEachRowWithTiesByIndexAndNanLast) {
  // Row 0 ranks 2.0 at index 2, the tied 0.5s at 0 and 3, then -1.0 at 4; its NaN at index 1 comes
  // fifth and is cut by K = 4. In row 1 the tied 3.0s keep index order.
  const std::vector<float> scores = {0.5f, NAN, 2.0f, 0.5f, -1.0f,
                                     3.0f, 3.0f, 1.0f, NAN, 0.0f};
  auto top = TopKPerRow(TensorOf(qv_serving::QV_FLOAT32, {2, 5}, scores), 4);
  ASSERT_TRUE(top.ok()) << top.status();
  ASSERT_EQ(top->size(), 2u);
  EXPECT_THAT(Indices((*top)[0]), ::testing::ElementsAre(2, 0, 3, 4));
  EXPECT_THAT(Indices((*top)[1]), ::testing::ElementsAre(0, 1, 2, 4));
  EXPECT_EQ((*top)[1][0].value, 3.0);
}

TEST(TopKTest, KAboveClassCountYieldsEveryClass) {
  // A one-dimensional tensor counts as a single row.
  auto top = TopKPerRow(TensorOf<double>(qv_serving::QV_FLOAT64, {3}, {1, 3, 2}), 10);
  ASSERT_TRUE(top.ok());
  EXPECT_THAT(Indices((*top)[0]), ::testing::ElementsAre(1, 2, 0));
}

TEST(TopKTest, RefusesOutputsThatAreNotClassScores) {
  // The first three have bytes that match their shape, so integer type, three dimensions and a
  // scalar are each refused on their own account.
  EXPECT_FALSE(TopKPerRow(TensorOf<int32_t>(qv_serving::QV_INT32, {2}, {1, 2}), 1).ok());
  EXPECT_FALSE(TopKPerRow(TensorOf<float>(qv_serving::QV_FLOAT32, {1, 1, 2}, {1, 2}), 1).ok());
  EXPECT_FALSE(TopKPerRow(TensorOf<float>(qv_serving::QV_FLOAT32, {}, {1}), 1).ok());
  // Shape says four values, the bytes hold two.
  EXPECT_FALSE(TopKPerRow(TensorOf<float>(qv_serving::QV_FLOAT32, {4}, {1, 2}), 1).ok());
}

}  // namespace
}  // namespace tools
}  // namespace quarvel
