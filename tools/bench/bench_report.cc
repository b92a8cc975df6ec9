#include "tools/bench/bench_report.h"

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "tools/common/json_writer.h"

namespace quarvel {
namespace tools {
namespace {

std::string ErrorsText(const LevelResult& level, const char* separator) {
  return absl::StrJoin(level.errors, separator, absl::PairFormatter("="));
}

void PrintTable(std::ostream& out, const RunDescription& run,
                const std::vector<LevelResult>& levels) {
  out << "target " << run.address << ", request " << run.request_bytes << " bytes\n";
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
}

void PrintCsv(std::ostream& out, const std::vector<LevelResult>& levels) {
  out << "concurrency,channels,calls,calls_per_s,p50_ms,p90_ms,p99_ms,p99_9_ms,"
         "min_ms,max_ms,error_count,errors\n";
  for (const LevelResult& level : levels) {
    const LatencySummary& l = level.latency;
    std::string latencies =
        l.count == 0 ? ",,,,,"
                     : absl::StrFormat("%.6f,%.6f,%.6f,%.6f,%.6f,%.6f", l.p50, l.p90,
                                       l.p99, l.p99_9, l.min, l.max);
    out << absl::StrFormat("%d,%d,%d,%.3f,%s,%d,%s\n", level.concurrency, level.channels,
                           level.ok_calls, level.CallsPerSecond(), latencies,
                           level.ErrorCount(), ErrorsText(level, ";"));
  }
}

void PrintJson(std::ostream& out, const RunDescription& run,
               const std::vector<LevelResult>& levels) {
  JsonWriter json(out);
  json.BeginObject();
  json.Key("address").String(run.address);
  json.Key("request_bytes").Int(static_cast<int64_t>(run.request_bytes));
  json.Key("levels").BeginArray();
  for (const LevelResult& level : levels) {
    const LatencySummary& l = level.latency;
    json.BeginObject();
    json.Key("concurrency").Int(level.concurrency);
    json.Key("channels").Int(level.channels);
    json.Key("calls").Int(static_cast<int64_t>(level.ok_calls));
    json.Key("elapsed_s").Double(level.elapsed_seconds);
    json.Key("calls_per_s").Double(level.CallsPerSecond());
    json.Key("latency_ms");
    if (l.count == 0) {
      json.Raw("null");
    } else {
      json.BeginObject()
          .Key("p50").Double(l.p50)
          .Key("p90").Double(l.p90)
          .Key("p99").Double(l.p99)
          .Key("p99_9").Double(l.p99_9)
          .Key("min").Double(l.min)
          .Key("max").Double(l.max)
          .EndObject();
    }
    json.Key("error_count").Int(static_cast<int64_t>(level.ErrorCount()));
    json.Key("errors").BeginObject();
    for (const auto& [code, calls] : level.errors) json.Key(code).Int(static_cast<int64_t>(calls));
    json.EndObject();
    json.EndObject();
  }
  json.EndArray().EndObject();
  out << "\n";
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
