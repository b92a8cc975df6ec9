#include "tools/common/json_output.h"

#include <cmath>

namespace quarvel {
namespace tools {

Json JsonDouble(double value) {
  if (std::isnan(value)) return "nan";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  return value;
}

Json JsonNumberText(const std::string& text) {
  // Without exceptions: text that does not parse comes back discarded.
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_number()) return parsed;
  return text;
}

void PrintJsonLine(std::ostream& out, const Json& value) {
  out << value.dump(-1, ' ', /*ensure_ascii=*/false,
                    Json::error_handler_t::replace)
      << "\n";
}

}  // namespace tools
}  // namespace quarvel
