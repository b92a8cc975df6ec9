/*
 * Renders a PredictReply to a stream, either as an aligned table or as one JSON object. Both
 * printers go through the outputs in reply order and check each tensor's layout before reading its
 * elements, so a malformed output shows a reason and the rest still appear. Rankings come from
 * TopKPerRow, and file names from saved_paths, which is matched to the outputs by index.
 */
#include "tools/client/output_report.h"

#include <algorithm>
#include <array>

#include "absl/status/statusor.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "tools/client/top_k.h"
#include "tools/common/data_type.h"
#include "tools/common/json_output.h"
#include "tools/common/tensor_values.h"

namespace quarvel {
namespace tools {
namespace {

// Lists the first elements and, if some are left out, ends with the total. With 12 elements and
// max_values 3 the text is three values followed by `, ... (12 values)`; with max_values 0 it is
// just `... (12 values)`. Elements are read by index, so the tensor's layout must have been
// checked first.
std::string LeadingValues(const qv_serving::Tensor& tensor, size_t count,
                          size_t max_values) {
  // A shape with a zero dimension, such as [0, 4], is valid and gets here with count 0.
  if (count == 0) return "(no values)";
  std::string text;
  const size_t shown = std::min(count, max_values);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) text += ", ";
    text += FormatElement(tensor, i, FloatDigits::kReadable);
  }
  if (shown < count) absl::StrAppend(&text, shown > 0 ? ", " : "", "... (", count, " values)");
  return text;
}

// Gives null both when the list ends before this output and when its entry is empty. The pointer
// refers into options, so it is valid only while saved_paths stays unchanged.
const std::string* SavedPath(const ReportOptions& options, int index) {
  if (static_cast<size_t>(index) >= options.saved_paths.size()) return nullptr;
  const std::string& path = options.saved_paths[index];
  return path.empty() ? nullptr : &path;
}

void PrintRoundTrip(std::ostream& out, const ReportOptions& options) {
  out << absl::StrFormat("\nround trip %.3f ms\n", options.round_trip_ms);
}

}  // namespace

void PrintOutputTable(std::ostream& out, const qv_serving::PredictReply& reply,
                      const ReportOptions& options) {
  // Without this return an empty reply would print a table with nothing but its header.
  if (reply.result_size() == 0) {
    out << "the reply holds no outputs\n";
    PrintRoundTrip(out, options);
    return;
  }
  using Row = std::array<std::string, 4>;
  // The header is an ordinary row, so the width calculation and the print loop below cover it too.
  std::vector<Row> rows = {{"index", "dtype", "shape", "values"}};
  for (int i = 0; i < reply.result_size(); ++i) {
    const qv_serving::Tensor& tensor = reply.result(i);
    absl::Status layout = CheckTensorLayout(tensor);
    // ElementCount can be dereferenced without a test of its own because CheckTensorLayout
    // succeeds only if ElementCount did for the same dimensions.
    std::string values =
        layout.ok() ? LeadingValues(tensor, *ElementCount(tensor.tensor_shape().dims()),
                                    options.max_values)
                    : absl::StrCat("invalid: ", layout.message());
    rows.push_back({absl::StrCat(i), DataTypeName(tensor.tensor_type()),
                    FormatShape(tensor.tensor_shape().dims()), std::move(values)});
  }
  // Only three of the four columns get a width. The values come last and can be long, so they are
  // left unpadded.
  std::array<size_t, 3> widths{};
  for (const Row& row : rows) {
    for (size_t c = 0; c < widths.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  // `%-*s` takes the width from the argument before the text and pads on the right: under the
  // header `index`, the index 0 is followed by four blanks and then the column gap.
  for (const Row& row : rows) {
    out << absl::StrFormat("%-*s  %-*s  %-*s  %s\n", widths[0], row[0], widths[1],
                           row[1], widths[2], row[2], row[3]);
  }

  if (options.top_k > 0) {
    // Only score-shaped outputs get a ranking; the reason the others have
    // none is told once, when no output has one.
    bool any_ranked = false;
    // Each refusal replaces the one before, so if outputs 0 to 2 are all refused, the reason shown
    // is that of output 2.
    std::string last_refusal;
    for (int i = 0; i < reply.result_size(); ++i) {
      absl::StatusOr<std::vector<std::vector<ScoredClass>>> top =
          TopKPerRow(reply.result(i), options.top_k);
      if (!top.ok()) {
        last_refusal = std::string(top.status().message());
        continue;
      }
      any_ranked = true;
      out << "\ntop " << options.top_k << " of output " << i << ":\n";
      // A [C] output has a single row, 0; an [N, C] output has one line per row, with entries
      // written as class index and score, such as `7 (0.91)`.
      for (size_t row = 0; row < top->size(); ++row) {
        out << "  row " << row << ":";
        for (const ScoredClass& scored : (*top)[row]) {
          out << "  " << scored.index << " ("
              << absl::StrFormat("%.6g", scored.value) << ")";
        }
        out << "\n";
      }
    }
    if (!any_ranked && !last_refusal.empty()) {
      out << "\nno output to rank: " << last_refusal << "\n";
    }
  }

  for (int i = 0; i < reply.result_size(); ++i) {
    if (const std::string* path = SavedPath(options, i)) {
      out << (i == 0 ? "\n" : "") << "output " << i << " written to " << *path << "\n";
    }
  }
  PrintRoundTrip(out, options);
}

// Builds the whole document before printing. Unlike the table, it gives the reason for a missing
// ranking on each output concerned.
void PrintOutputJson(std::ostream& out, const qv_serving::PredictReply& reply,
                     const ReportOptions& options) {
  Json outputs = Json::array();
  for (int i = 0; i < reply.result_size(); ++i) {
    const qv_serving::Tensor& tensor = reply.result(i);
    Json output = {{"index", i},
                   {"dtype", DataTypeName(tensor.tensor_type())},
                   {"shape", std::vector<int64_t>(tensor.tensor_shape().dims().begin(),
                                                  tensor.tensor_shape().dims().end())}};
    absl::Status layout = CheckTensorLayout(tensor);
    if (!layout.ok()) {
      // An invalid output keeps its index, dtype and shape and gets the reason, but no values or
      // ranking. It is still added, so the array has one entry per output of the reply.
      output["error"] = std::string(layout.message());
      outputs.push_back(std::move(output));
      continue;
    }
    const size_t count = *ElementCount(tensor.tensor_shape().dims());
    // The full count, not the number of values listed: with 1000 elements and max_values 10, a
    // reader sees 1000 here beside 10 values and can tell that the list was cut.
    output["element_count"] = count;
    Json values = Json::array();
    for (size_t e = 0; e < std::min(count, options.max_values); ++e) {
      values.push_back(
          JsonNumberText(FormatElement(tensor, e, FloatDigits::kExact)));
    }
    output["values"] = std::move(values);
    if (options.top_k > 0) {
      absl::StatusOr<std::vector<std::vector<ScoredClass>>> top =
          TopKPerRow(tensor, options.top_k);
      // A valid output gets either `top` or `top_error`, since a layout that can be printed may
      // still have a type or rank that cannot be ranked.
      if (top.ok()) {
        Json rows = Json::array();
        for (const std::vector<ScoredClass>& row : *top) {
          Json ranked = Json::array();
          for (const ScoredClass& scored : row) {
            ranked.push_back(
                {{"index", scored.index}, {"value", JsonDouble(scored.value)}});
          }
          rows.push_back(std::move(ranked));
        }
        output["top"] = std::move(rows);
      } else {
        output["top_error"] = std::string(top.status().message());
      }
    }
    // The key is left out, not set to null, when the output was not saved.
    if (const std::string* path = SavedPath(options, i)) output["file"] = *path;
    outputs.push_back(std::move(output));
  }
  PrintJsonLine(out, Json{{"round_trip_ms", JsonDouble(options.round_trip_ms)},
                          {"outputs", std::move(outputs)}});
}

}  // namespace tools
}  // namespace quarvel
