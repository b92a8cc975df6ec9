// Nearest-rank percentiles of call latencies.
#include "tools/bench/latency_summary.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace quarvel {
namespace tools {
namespace {

TEST(LatencySummaryTest, NearestRankOverUnsortedInput) {
  // 1..1000 ms, shuffled by a stride coprime with 1000.
  std::vector<int64_t> latencies;
  for (int i = 0; i < 1000; ++i) latencies.push_back(((i * 367) % 1000 + 1) * 1000000LL);
  const LatencySummary summary = Summarize(latencies);
  EXPECT_EQ(summary.count, 1000u);
  EXPECT_EQ(summary.p50, 500);
  EXPECT_EQ(summary.p90, 900);
  EXPECT_EQ(summary.p99, 990);
  EXPECT_EQ(summary.p99_9, 999);
  EXPECT_EQ(summary.min, 1);
  EXPECT_EQ(summary.max, 1000);
}

TEST(LatencySummaryTest, SmallSamplesUseTheirLargestValueForHighPercentiles) {
  std::vector<int64_t> one = {2500000};
  const LatencySummary single = Summarize(one);
  EXPECT_EQ(single.p50, 2.5);
  EXPECT_EQ(single.p99_9, 2.5);
  std::vector<int64_t> three = {3000000, 1000000, 2000000};
  const LatencySummary small = Summarize(three);
  EXPECT_EQ(small.p50, 2);
  EXPECT_EQ(small.p90, 3);
  std::vector<int64_t> none;
  EXPECT_EQ(Summarize(none).count, 0u);
}

// A latency on a bound is in that bound's bucket; buckets run from the
// smallest latency's to the largest's, empty ones between included.
TEST(LatencySummaryTest, HistogramBucketsOnTheOneTwoFiveBounds) {
  std::vector<int64_t> latencies = {7000, 2000, 1001, 1000, 2001, 12'000'000};
  const std::vector<HistogramBucket> histogram = Summarize(latencies).histogram;
  std::vector<std::pair<double, uint64_t>> buckets;
  for (const HistogramBucket& b : histogram) buckets.emplace_back(b.upper_ms, b.count);
  const std::vector<std::pair<double, uint64_t>> expected = {
      {0.001, 1}, {0.002, 2}, {0.005, 1}, {0.01, 1}, {0.02, 0}, {0.05, 0},
      {0.1, 0},   {0.2, 0},   {0.5, 0},   {1, 0},    {2, 0},    {5, 0},
      {10, 0},    {20, 1}};
  EXPECT_EQ(buckets, expected);
  std::vector<int64_t> slow = {30'000'000'000};  // 30 s, alone in its bucket
  const std::vector<HistogramBucket> one = Summarize(slow).histogram;
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].upper_ms, 50000);
  EXPECT_EQ(one[0].count, 1u);
}

}  // namespace
}  // namespace tools
}  // namespace quarvel
