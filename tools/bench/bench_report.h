// The load generator's results as a table, CSV or JSON on stdout.
#ifndef QUARVEL_TOOLS_BENCH_BENCH_REPORT_H_
#define QUARVEL_TOOLS_BENCH_BENCH_REPORT_H_

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "tools/bench/load_run.h"

namespace quarvel {
namespace tools {

enum class ReportFormat { kTable, kCsv, kJson };

struct RunDescription {
  std::string address;
  size_t request_bytes = 0;  // serialized PredictRequest
};

// Columns in every format: concurrency, channels, calls, calls/s, p50, p90,
// p99, p99.9, min and max latency in ms, error count and errors by code.
// The table adds one message per error code, and a line for an open-loop
// rate that was not met and for a level that gave up; JSON adds those, the
// cumulative latency histogram and, open loop, the target rate, the rate
// sent and whether it was met.
void PrintReport(std::ostream& out, ReportFormat format,
                 const RunDescription& run, const std::vector<LevelResult>& levels);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_BENCH_BENCH_REPORT_H_
