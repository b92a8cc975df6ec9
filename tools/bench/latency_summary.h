// Order statistics of a set of call latencies.
#ifndef QUARVEL_TOOLS_BENCH_LATENCY_SUMMARY_H_
#define QUARVEL_TOOLS_BENCH_LATENCY_SUMMARY_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarvel {
namespace tools {

// The calls whose latency was above the bucket below's bound and at most
// this one's.
struct HistogramBucket {
  double upper_ms = 0;
  uint64_t count = 0;
};

// All in milliseconds; meaningless (zero, empty) when count is 0.
struct LatencySummary {
  size_t count = 0;
  double p50 = 0, p90 = 0, p99 = 0, p99_9 = 0, min = 0, max = 0;
  // Bounds 1, 2, 5 times each power of ten from 1 µs, from the bucket of
  // the smallest latency to that of the largest, empty buckets between
  // included.
  std::vector<HistogramBucket> histogram;
};

// Nearest-rank percentiles: pN is the smallest latency that at least N% of
// the calls did not exceed. Sorts the input in place.
LatencySummary Summarize(std::vector<int64_t>& latencies_ns);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_BENCH_LATENCY_SUMMARY_H_
