/*
 * Streams JSON text straight into the caller's ostream, keeping no document in memory.
 * Value-writing methods and Key pass through BeforeValue first, which decides from the
 * has_element_ stack and after_key_ whether a comma is due; the End methods just close the bracket
 * and pop their level. Inside an object each value needs a Key before it, and no call checks that.
 */
#include "tools/common/json_writer.h"

#include <cmath>

#include "absl/strings/str_format.h"

namespace quarvel {
namespace tools {

// A key counts as the element, so it places the comma and the value after it places none: in
// {"a":1,"b":2} the comma comes from Key("b").
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!has_element_.empty()) {
    if (has_element_.back()) out_ << ',';
    has_element_.back() = true;
  }
}

void JsonWriter::WriteEscaped(absl::string_view text) {
  out_ << '"';
  for (char c : text) {
    switch (c) {
      case '"': out_ << "\\\""; break;
      case '\\': out_ << "\\\\"; break;
      case '\n': out_ << "\\n"; break;
      case '\r': out_ << "\\r"; break;
      case '\t': out_ << "\\t"; break;
      default:
        // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and
        // would be escaped as control characters.
        if (static_cast<unsigned char>(c) < 0x20) {
          out_ << absl::StrFormat("\\u%04x", static_cast<unsigned char>(c));
        } else {
          out_ << c;
        }
    }
  }
  out_ << '"';
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ << '{';
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ << '}';
  has_element_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ << '[';
  has_element_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ << ']';
  has_element_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::Key(absl::string_view key) {
  BeforeValue();
  WriteEscaped(key);
  out_ << ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(absl::string_view value) {
  BeforeValue();
  WriteEscaped(value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  out_ << value;
  return *this;
}

JsonWriter& JsonWriter::Double(double value) {
  BeforeValue();
  if (std::isnan(value)) {
    out_ << "\"nan\"";
  } else if (std::isinf(value)) {
    out_ << (value > 0 ? "\"inf\"" : "\"-inf\"");
  } else {
    out_ << absl::StrFormat("%.10g", value);
  }
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ << (value ? "true" : "false");
  return *this;
}

JsonWriter& JsonWriter::Raw(absl::string_view json) {
  BeforeValue();
  out_ << json;
  return *this;
}

}  // namespace tools
}  // namespace quarvel
