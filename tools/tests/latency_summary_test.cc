// Nearest-rank percentiles of call latencies.
#include "tools/bench/latency_summary.h"

#include <gtest/gtest.h>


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

}  // namespace
}  // namespace tools
}  // namespace quarvel
