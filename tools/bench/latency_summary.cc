#include "tools/bench/latency_summary.h"

#include <algorithm>

namespace quarvel {
namespace tools {
namespace {

double Milliseconds(int64_t ns) { return static_cast<double>(ns) / 1e6; }

// In whole parts per thousand, so that the rank is exact: with doubles,
// 99.9 / 100 * 1000 is 999.0000000000001 and would round up to 1000.
double Percentile(const std::vector<int64_t>& sorted, size_t per_thousand) {
  const size_t rank = (per_thousand * sorted.size() + 999) / 1000;
  const size_t index = rank == 0 ? 0 : rank - 1;
  return Milliseconds(sorted[std::min(index, sorted.size() - 1)]);
}

// The bucket bounds in nanoseconds, 1-2-5 from 1 µs, up to the first at or
// above `largest_ns`.
std::vector<int64_t> BucketBounds(int64_t largest_ns) {
  std::vector<int64_t> bounds;
  for (int64_t decade = 1000;; decade *= 10) {
    for (const int64_t step : {1, 2, 5}) {
      bounds.push_back(step * decade);
      if (bounds.back() >= largest_ns) return bounds;
    }
  }
}

// Over sorted latencies.
std::vector<HistogramBucket> Histogram(const std::vector<int64_t>& sorted) {
  std::vector<HistogramBucket> buckets;
  auto next = sorted.begin();
  for (const int64_t bound : BucketBounds(sorted.back())) {
    const auto end = std::upper_bound(next, sorted.end(), bound);
    const uint64_t count = static_cast<uint64_t>(end - next);
    next = end;
    if (buckets.empty() && count == 0) continue;  // below the smallest
    buckets.push_back({Milliseconds(bound), count});
  }
  return buckets;
}

}  // namespace

LatencySummary Summarize(std::vector<int64_t>& latencies_ns) {
  LatencySummary summary;
  summary.count = latencies_ns.size();
  if (latencies_ns.empty()) return summary;
  std::sort(latencies_ns.begin(), latencies_ns.end());
  summary.p50 = Percentile(latencies_ns, 500);
  summary.p90 = Percentile(latencies_ns, 900);
  summary.p99 = Percentile(latencies_ns, 990);
  summary.p99_9 = Percentile(latencies_ns, 999);
  summary.min = Milliseconds(latencies_ns.front());
  summary.max = Milliseconds(latencies_ns.back());
  summary.histogram = Histogram(latencies_ns);
  return summary;
}

}  // namespace tools
}  // namespace quarvel
