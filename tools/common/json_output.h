// The tools' --json output, built with nlohmann::json: objects keep their
// keys in the order written.
#ifndef QUARVEL_TOOLS_COMMON_JSON_OUTPUT_H_
#define QUARVEL_TOOLS_COMMON_JSON_OUTPUT_H_

#include <nlohmann/json.hpp>
#include <ostream>
#include <string>

namespace quarvel {
namespace tools {

using Json = nlohmann::ordered_json;

// `value` as a JSON number; NaN and the infinities, which JSON lacks, as the
// strings "nan", "inf" and "-inf".
Json JsonDouble(double value);

// A number already formatted (such as an exact tensor element) as a JSON
// number with those digits; "nan", "inf", "-inf" and anything else that is
// not a JSON number stay strings.
Json JsonNumberText(const std::string& text);

// Writes `value` compactly on one line. Bytes in its strings that are not
// UTF-8 (a server's message may hold any) become U+FFFD, so the line is
// always valid JSON.
void PrintJsonLine(std::ostream& out, const Json& value);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_COMMON_JSON_OUTPUT_H_
