// A small streaming JSON writer for the tools' --json output. It places the
// commas and escapes strings; the caller keeps objects and arrays balanced.
#ifndef QUARVEL_TOOLS_COMMON_JSON_WRITER_H_
#define QUARVEL_TOOLS_COMMON_JSON_WRITER_H_

#include <cstdint>
#include <ostream>
#include "absl/strings/string_view.h"
#include <vector>

namespace quarvel {
namespace tools {

class JsonWriter {
 public:
  explicit JsonWriter(std::ostream& out) : out_(out) {}

  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  // Names the next value inside an object.
  JsonWriter& Key(absl::string_view key);

  JsonWriter& String(absl::string_view value);
  JsonWriter& Int(int64_t value);
  // Ten significant digits; JSON has no NaN or infinity, so those become the
  // strings "nan", "inf" and "-inf".
  JsonWriter& Double(double value);
  JsonWriter& Bool(bool value);
  // A value already in JSON form, such as a formatted number.
  JsonWriter& Raw(absl::string_view json);

 private:
  void BeforeValue();
  void WriteEscaped(absl::string_view text);

  std::ostream& out_;
  // One entry per open object or array: whether it has an element yet.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_COMMON_JSON_WRITER_H_
