/*
 * Turns the finished results of a load run into one of three texts. PrintReport picks the writer
 * by format, and each writer walks the levels in the order given and reads them without changing
 * them. The table and the CSV print a row per level, while JSON first collects all levels and then
 * prints a single document. A level without a successful call has no latencies, and each writer
 * marks that in its own way instead of printing zeros.
 */
#include "tools/bench/bench_report.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "tools/common/json_output.h"

namespace quarvel {
namespace tools {
namespace {

// Two codes A and B with 3 and 1 calls and the separator ";" give "A=3;B=1"; no errors give an
// empty string.
std::string ErrorsText(const LevelResult& level, const char* separator) {
  return absl::StrJoin(level.errors, separator, absl::PairFormatter("="));
}

void PrintTable(std::ostream& out, const RunDescription& run,
                const std::vector<LevelResult>& levels) {
  out << "target " << run.address << ", request " << run.request_bytes << " bytes";
  // The heading takes the rate from the first level, and the emptiness test has to come first
  // because front() on an empty vector is undefined. A rate of 0 means closed loop.
  if (!levels.empty() && levels.front().rate_per_second > 0) {
    out << ", open loop at " << levels.front().rate_per_second
        << " calls/s (latency from each call's due time)";
  }
  out << "\n";
  // The widths here have to match those of both row formats below, or the columns no longer line
  // up.
  out << absl::StrFormat("%11s %8s %9s %11s %9s %9s %9s %9s %9s %9s  %s\n",
                         "concurrency", "channels", "calls", "calls/s", "p50_ms",
                         "p90_ms", "p99_ms", "p99.9_ms", "min_ms", "max_ms", "errors");
  for (const LevelResult& level : levels) {
    const LatencySummary& l = level.latency;
    std::string errors = level.errors.empty() ? "0" : ErrorsText(level, ",");
    if (l.count == 0) {
      out << absl::StrFormat("%11d %8d %9d %11.1f %9s %9s %9s %9s %9s %9s  %s\n",
                             level.concurrency, level.channels, level.ok_calls,
                             level.CallsPerSecond(), "-", "-", "-", "-", "-", "-", errors);
      continue;
    }
    out << absl::StrFormat("%11d %8d %9d %11.1f %9.3f %9.3f %9.3f %9.3f %9.3f %9.3f  %s\n",
                           level.concurrency, level.channels, level.ok_calls,
                           level.CallsPerSecond(), l.p50, l.p90, l.p99, l.p99_9, l.min,
                           l.max, errors);
  }
  // The notes come in passes of their own after the rows, so that the table is not broken up.
  for (const LevelResult& level : levels) {
    if (!level.RateMet()) {
      out << absl::StrFormat(
          "concurrency %d: the rate was not met: %g calls/s asked, %.1f/s sent (all %d calls "
          "in flight were busy, or this generator fell behind)\n",
          level.concurrency, level.rate_per_second, level.sent_per_second, level.concurrency);
    }
    if (!level.gave_up.empty()) {
      out << "concurrency " << level.concurrency << ": stopped: " << level.gave_up << "\n";
    }
  }
  // One message per error code, so that a count says what went wrong.
  for (const LevelResult& level : levels) {
    for (const auto& [code, message] : level.error_samples) {
      // at() throws when the code has no count, so each sampled code must also be in errors.
      // LoadRun::Collect fills both maps under the same names.
      out << "concurrency " << level.concurrency << ", " << code << " (" << level.errors.at(code)
          << " calls), e.g.: " << message << "\n";
    }
  }
}

void PrintCsv(std::ostream& out, const std::vector<LevelResult>& levels) {
  out << "concurrency,channels,calls,calls_per_s,p50_ms,p90_ms,p99_ms,p99_9_ms,"
         "min_ms,max_ms,error_count,errors\n";
  for (const LevelResult& level : levels) {
    const LatencySummary& l = level.latency;
    // Five commas make six empty fields, so error_count and errors keep their columns when there
    // are no latencies.
    std::string latencies =
        l.count == 0 ? ",,,,,"
                     : absl::StrFormat("%.6f,%.6f,%.6f,%.6f,%.6f,%.6f", l.p50, l.p90,
                                       l.p99, l.p99_9, l.min, l.max);
    // The errors are joined with ";" because a comma would split them over several fields.
    out << absl::StrFormat("%d,%d,%d,%.3f,%s,%d,%s\n", level.concurrency, level.channels,
                           level.ok_calls, level.CallsPerSecond(), latencies,
                           level.ErrorCount(), ErrorsText(level, ";"));
  }
}

void PrintJson(std::ostream& out, const RunDescription& run,
               const std::vector<LevelResult>& levels) {
  Json level_list = Json::array();
  for (const LevelResult& level : levels) {
    const LatencySummary& l = level.latency;
    Json latency;  // null when no call succeeded
    if (l.count > 0) {
      // Cumulative, as "le" reads elsewhere: the calls at or below the bound.
      Json histogram = Json::array();
      uint64_t at_or_below = 0;
      for (const HistogramBucket& bucket : l.histogram) {
        // Bucket counts of 2, 0 and 3 come out as 2, 2 and 5. The last one equals the number of
        // successful calls, since the buckets reach up to the largest latency.
        at_or_below += bucket.count;
        histogram.push_back({{"le", bucket.upper_ms}, {"count", at_or_below}});
      }
      latency = {{"p50", JsonDouble(l.p50)},     {"p90", JsonDouble(l.p90)},
                 {"p99", JsonDouble(l.p99)},     {"p99_9", JsonDouble(l.p99_9)},
                 {"min", JsonDouble(l.min)},     {"max", JsonDouble(l.max)},
                 {"histogram", std::move(histogram)}};
    }
    // Created as an object so that a level without errors shows {} and not null.
    Json errors = Json::object();
    for (const auto& [code, calls] : level.errors) errors[code] = calls;
    Json entry = {{"concurrency", level.concurrency}};
    // Only open-loop levels get these keys, so a reader must expect them to be absent.
    if (level.rate_per_second > 0) {
      entry["rate_per_s"] = JsonDouble(level.rate_per_second);
      entry["sent_per_s"] = JsonDouble(level.sent_per_second);
      entry["rate_met"] = level.RateMet();
    }
    entry["channels"] = level.channels;
    entry["calls"] = level.ok_calls;
    entry["elapsed_s"] = JsonDouble(level.elapsed_seconds);
    entry["calls_per_s"] = JsonDouble(level.CallsPerSecond());
    entry["latency_ms"] = std::move(latency);
    entry["error_count"] = level.ErrorCount();
    entry["errors"] = std::move(errors);
    entry["error_samples"] = level.error_samples;
    if (!level.gave_up.empty()) entry["gave_up"] = level.gave_up;
    level_list.push_back(std::move(entry));
  }
  // Printed once after the loop, so nothing appears until all levels have been converted.
  PrintJsonLine(out, Json{{"address", run.address},
                          {"request_bytes", run.request_bytes},
                          {"levels", std::move(level_list)}});
}

}  // namespace

void PrintReport(std::ostream& out, ReportFormat format, const RunDescription& run,
                 const std::vector<LevelResult>& levels) {
  switch (format) {
    case ReportFormat::kTable: PrintTable(out, run, levels); break;
    case ReportFormat::kCsv: PrintCsv(out, levels); break;
    case ReportFormat::kJson: PrintJson(out, run, levels); break;
  }
}

}  // namespace tools
}  // namespace quarvel
