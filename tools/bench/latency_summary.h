// Order statistics of a set of call latencies.
#ifndef QUARVEL_TOOLS_BENCH_LATENCY_SUMMARY_H_
#define QUARVEL_TOOLS_BENCH_LATENCY_SUMMARY_H_

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quarvel {
namespace tools {

// All in milliseconds; meaningless (zero) when count is 0.
struct LatencySummary {
  size_t count = 0;
  double p50 = 0, p90 = 0, p99 = 0, p99_9 = 0, min = 0, max = 0;
};

// Nearest-rank percentiles: pN is the smallest latency that at least N% of
// the calls did not exceed. Sorts the input in place.
LatencySummary Summarize(std::vector<int64_t>& latencies_ns);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_BENCH_LATENCY_SUMMARY_H_
