// How `quarvel-client predict` shows a reply: a readable table or JSON.
#ifndef QUARVEL_TOOLS_CLIENT_OUTPUT_REPORT_H_
#define QUARVEL_TOOLS_CLIENT_OUTPUT_REPORT_H_

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "qv_service.pb.h"

namespace quarvel {
namespace tools {

struct ReportOptions {
  size_t max_values = 10;  // leading values shown per output
  size_t top_k = 0;        // 0: no top-K section
  // Per output: the file it was written to, or empty. Shorter than the
  // reply when nothing was written.
  std::vector<std::string> saved_paths;
  double round_trip_ms = 0;  // the call's, from its start to its reply
};

// Outputs whose bytes do not fit their shape are shown with the reason in
// place of their values; the round-trip time comes last.
void PrintOutputTable(std::ostream& out, const qv_serving::PredictReply& reply,
                      const ReportOptions& options);

// {"round_trip_ms", "outputs": [{"index", "dtype", "shape",
//   "element_count", "values", "top" or "top_error" (with --top), "file"
//   (with --output-dir), "error" (if invalid)}]}
// Float values are exact; NaN and infinities are the strings "nan", "inf",
// "-inf".
void PrintOutputJson(std::ostream& out, const qv_serving::PredictReply& reply,
                     const ReportOptions& options);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_CLIENT_OUTPUT_REPORT_H_
