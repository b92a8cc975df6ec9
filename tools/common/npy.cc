/*
 * Converts between .npy bytes and protocol tensors without changing the element bytes. Reading
 * checks the preamble, runs HeaderParser over the dict text, maps its descr to a type, and moves
 * the remaining bytes into the tensor only if their count is exactly what shape and type need.
 * Writing checks the tensor's layout first, then builds a padded header that goes out ahead of the
 * data. Both directions take their types from kNpyTypes.
 */
#include "tools/common/npy.h"

#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include "absl/strings/string_view.h"
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_join.h"
#include "tools/common/data_type.h"
#include "tools/common/file_io.h"

namespace quarvel {
namespace tools {
namespace {

constexpr absl::string_view kMagic("\x93NUMPY", 6);
constexpr size_t kHeaderAlignment = 64;
constexpr size_t kGrowthDigits = 21;

struct NpyType {
  qv_serving::DataType type;
  const char* descr;  // as numpy writes it
};

// The strings go into written headers verbatim: '|' where byte order has no meaning, '<' for the
// multi-byte types. Reading compares only what follows that first character.
constexpr NpyType kNpyTypes[] = {
    {qv_serving::QV_BOOL, "|b1"},    {qv_serving::QV_INT8, "|i1"},
    {qv_serving::QV_UINT8, "|u1"},   {qv_serving::QV_INT16, "<i2"},
    {qv_serving::QV_UINT16, "<u2"},  {qv_serving::QV_INT32, "<i4"},
    {qv_serving::QV_UINT32, "<u4"},  {qv_serving::QV_INT64, "<i8"},
    {qv_serving::QV_UINT64, "<u8"},  {qv_serving::QV_FLOAT16, "<f2"},
    {qv_serving::QV_FLOAT32, "<f4"}, {qv_serving::QV_FLOAT64, "<f8"},
};

absl::Status Invalid(absl::string_view message) {
  return absl::InvalidArgumentError(message);
}

// Maps a descr such as "<f4" or "|u1" to a type; the message says which part
// is unsupported.
absl::StatusOr<qv_serving::DataType> TypeFromDescr(absl::string_view descr) {
  const std::string supported =
      "supported: bool, int8/16/32/64, uint8/16/32/64, float16/32/64";
  // Tested before the length check, because "|O" has only two characters and would otherwise get
  // the vaguer "unrecognised dtype" message.
  if (descr.size() >= 2 && descr[1] == 'O') {
    return Invalid("object arrays (dtype 'O') cannot be sent; save a numeric array");
  }
  if (descr.size() < 3) {
    return Invalid(absl::StrCat("unrecognised dtype '", descr, "'; ", supported));
  }
  const char order = descr[0];
  const absl::string_view size = descr.substr(2);
  for (const NpyType& entry : kNpyTypes) {
    const absl::string_view known(entry.descr);
    if (known.substr(1) != descr.substr(1)) continue;
    const bool single_byte = size == "1";
    // Byte order cannot matter for one-byte elements, so ">u1" is accepted, while ">f4" goes on to
    // the big-endian message, which suggests '<f4'.
    if (order == '<' || order == '|' || order == '=' ||
        (order == '>' && single_byte)) {
      return entry.type;
    }
    if (order == '>') {
      return Invalid(absl::StrCat(
          "big-endian arrays (dtype '", descr,
          "') are not supported; convert with arr.astype('<", descr.substr(1),
          "')"));
    }
  }
  return Invalid(absl::StrCat("unsupported dtype '", descr, "'; ", supported));
}

// A reader for the Python dict literal of a .npy header, e.g.
// {'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }
class HeaderParser {
 public:
  explicit HeaderParser(absl::string_view text) : text_(text) {}

  // Keys may come in any order. The outputs are filled as keys are met, so they may be partly set
  // when an error is returned, and sizes are appended to shape, so it must start out empty.
  absl::Status Parse(std::string* descr, bool* fortran_order,
                     std::vector<int64_t>* shape) {
    bool have_descr = false, have_order = false, have_shape = false;
    if (!Consume('{')) return Error("the header does not start with '{'");
    // Testing for '}' here accepts a trailing comma, as in "(2, 3), }"; a dict that ends without
    // one leaves through the break below.
    while (!Consume('}')) {
      std::optional<std::string> key = ReadString();
      if (!key) return Error("expected a quoted key");
      if (!Consume(':')) return Error("expected ':' after a key");
      if (*key == "descr") {
        SkipSpace();
        // A record dtype is written as a list, such as [('x', '<f4')], so the bracket is enough to
        // give a clearer error than "not a quoted string".
        if (Peek() == '[') {
          return Invalid(
              "structured arrays (a record dtype) are not supported; save a "
              "plain numeric array");
        }
        std::optional<std::string> value = ReadString();
        if (!value) return Error("'descr' is not a quoted string");
        *descr = *value;
        have_descr = true;
      } else if (*key == "fortran_order") {
        if (ConsumeWord("True")) {
          *fortran_order = true;
        } else if (ConsumeWord("False")) {
          *fortran_order = false;
        } else {
          return Error("'fortran_order' is not True or False");
        }
        have_order = true;
      } else if (*key == "shape") {
        absl::Status status = ReadShape(shape);
        if (!status.ok()) return status;
        have_shape = true;
      } else {
        return Error(absl::StrCat("unexpected key '", *key, "'"));
      }
      if (!Consume(',')) {
        if (!Consume('}')) return Error("expected ',' or '}'");
        break;
      }
    }
    if (!have_descr || !have_order || !have_shape) {
      return Error("it needs the keys 'descr', 'fortran_order' and 'shape'");
    }
    return absl::OkStatus();
  }

 private:
  absl::Status Error(absl::string_view what) const {
    return Invalid(absl::StrCat("malformed .npy header: ", what, " (header: ",
                                text_, ")"));
  }
  void SkipSpace() {
    while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_]))) {
      ++pos_;
    }
  }
  // The '\0' at the end of the text matches no punctuation, quote or digit, so the callers fail
  // there without a bounds check of their own.
  char Peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  bool Consume(char c) {
    SkipSpace();
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  // Matches a prefix, not a whole word: "Trueish" passes here and is refused by the caller's test
  // for ',' or '}'. pos_ never exceeds the text's size, which substr requires.
  bool ConsumeWord(absl::string_view word) {
    SkipSpace();
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }
  // Accepts either quote character and ends at the next one of the same kind; a backslash has no
  // special meaning. On failure pos_ has moved past leading spaces only.
  std::optional<std::string> ReadString() {
    SkipSpace();
    const char quote = Peek();
    if (quote != '\'' && quote != '"') return std::nullopt;
    const size_t end = text_.find(quote, pos_ + 1);
    if (end == absl::string_view::npos) return std::nullopt;
    std::string value(text_.substr(pos_ + 1, end - pos_ - 1));
    pos_ = end + 1;
    return value;
  }
  // "()" adds no sizes and so means a scalar; "(3,)" ends at the loop test and "(2, 3)" at the
  // break. A minus sign is not a digit, so negative sizes are refused.
  absl::Status ReadShape(std::vector<int64_t>* shape) {
    if (!Consume('(')) return Error("'shape' is not a tuple");
    while (!Consume(')')) {
      SkipSpace();
      int64_t dim = 0;
      size_t digits = 0;
      while (std::isdigit(static_cast<unsigned char>(Peek()))) {
        // Tested before multiplying, since signed overflow is undefined. The largest dim let
        // through is 922337203685477579, and ten times that plus 9 is 9223372036854775799, still
        // below INT64_MAX.
        if (dim > (INT64_MAX - 9) / 10) return Error("a dimension is too large");
        dim = dim * 10 + (text_[pos_++] - '0');
        ++digits;
      }
      if (digits == 0) return Error("'shape' holds something other than sizes");
      shape->push_back(dim);
      if (!Consume(',')) {
        if (!Consume(')')) return Error("expected ',' or ')' in 'shape'");
        break;
      }
    }
    return absl::OkStatus();
  }

  absl::string_view text_;
  size_t pos_ = 0;
};

// Starts from the last, most significant byte, so the result does not depend on the host's byte
// order: 0x76 0x00 gives 118. The value holds at most four bytes.
uint32_t ReadLittleEndian(absl::string_view bytes) {
  uint32_t value = 0;
  for (size_t i = bytes.size(); i-- > 0;) {
    value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  }
  return value;
}

// Python reads "(3)" as a plain integer, so a single dimension needs the trailing comma; no
// dimensions give "()".
std::string PythonShape(const Dims& dims) {
  if (dims.size() == 1) return absl::StrCat("(", dims[0], ",)");
  return absl::StrCat("(", absl::StrJoin(dims, ", "), ")");
}

}  // namespace

absl::StatusOr<qv_serving::Tensor> ParseNpy(std::string contents) {
  // This view points into contents and must not be used once the erase below has shifted the
  // bytes.
  const absl::string_view view(contents);
  if (view.substr(0, kMagic.size()) != kMagic) {
    return Invalid("not a .npy file: it does not start with \"\\x93NUMPY\"");
  }
  // Ten bytes is the shortest preamble: six of magic, two of version and two of header length.
  if (view.size() < 10) return Invalid("truncated .npy file: the preamble is cut short");
  const int major = static_cast<unsigned char>(view[6]);
  const int minor = static_cast<unsigned char>(view[7]);
  size_t length_bytes;
  if (major == 1) {
    length_bytes = 2;
  } else if (major == 2 || major == 3) {
    length_bytes = 4;
  } else {
    return Invalid(absl::StrCat("unsupported .npy format version ", major, ".",
                                minor, "; expected 1.0, 2.0 or 3.0"));
  }
  // Eight bytes of magic and version plus the length field: 10 for version 1, 12 for versions 2
  // and 3. The size is tested again because the longer field may itself be cut off.
  const size_t prefix = 8 + length_bytes;
  if (view.size() < prefix) return Invalid("truncated .npy file: the preamble is cut short");
  const size_t header_length = ReadLittleEndian(view.substr(8, length_bytes));
  // The check above keeps this subtraction from wrapping around.
  if (view.size() - prefix < header_length) {
    return Invalid(absl::StrCat("truncated .npy header: it should be ",
                                header_length, " bytes but the file has only ",
                                view.size() - prefix, " after the preamble"));
  }
  std::string descr;
  bool fortran_order = false;
  std::vector<int64_t> shape;
  absl::Status parsed = HeaderParser(view.substr(prefix, header_length))
                            .Parse(&descr, &fortran_order, &shape);
  if (!parsed.ok()) return parsed;

  absl::StatusOr<qv_serving::DataType> type = TypeFromDescr(descr);
  if (!type.ok()) return type.status();
  // Shape (1, 5, 1) counts one such dimension and passes in Fortran order; (2, 3) counts two and
  // is refused.
  size_t dims_above_one = 0;
  for (int64_t dim : shape) dims_above_one += dim > 1 ? 1 : 0;
  // With at most one dimension above 1 both orders lay the bytes out alike.
  if (fortran_order && dims_above_one > 1) {
    return Invalid(
        "Fortran-order arrays are not supported; save a C-order array "
        "(numpy.ascontiguousarray)");
  }

  qv_serving::Tensor tensor;
  tensor.set_tensor_type(*type);
  for (int64_t dim : shape) tensor.mutable_tensor_shape()->add_dims(dim);
  absl::StatusOr<size_t> expected = ExpectedDataBytes(tensor);
  if (!expected.ok()) return expected.status();
  const size_t data_offset = prefix + header_length;
  const size_t data_bytes = contents.size() - data_offset;
  if (data_bytes != *expected) {
    return Invalid(absl::StrCat(
        data_bytes < *expected ? "truncated .npy data" : "trailing bytes in .npy data",
        ": shape ", PythonShape(tensor.tensor_shape().dims()), " of ",
        DataTypeName(*type), " needs ", *expected, " bytes but the file holds ",
        data_bytes));
  }
  // Shifts the data to the front of the same buffer, which then moves into the tensor, so the
  // payload never needs a second allocation.
  contents.erase(0, data_offset);
  tensor.set_data(std::move(contents));
  return tensor;
}

absl::StatusOr<std::string> EncodeNpyHeader(const qv_serving::Tensor& tensor) {
  absl::Status layout = CheckTensorLayout(tensor);
  if (!layout.ok()) return layout;
  const char* descr = nullptr;
  // A type that passes the layout check needs an entry in kNpyTypes; without one descr would still
  // be null when the dict is built.
  for (const NpyType& entry : kNpyTypes) {
    if (entry.type == tensor.tensor_type()) descr = entry.descr;
  }
  std::string dict = absl::StrCat("{'descr': '", descr,
                                  "', 'fortran_order': False, 'shape': ",
                                  PythonShape(tensor.tensor_shape().dims()), ", }");
  // numpy leaves room for the first dimension to grow to kGrowthDigits
  // digits, so that a file can be appended to in place; do the same.
  const Dims& dims = tensor.tensor_shape().dims();
  // Shape (2, 3) has a one-digit first dimension and gets 20 spaces. A scalar has no dimension to
  // grow and gets none.
  if (!dims.empty()) {
    const size_t digits = absl::StrCat(dims[0]).size();
    if (digits < kGrowthDigits) dict.append(kGrowthDigits - digits, ' ');
  }
  // Like numpy, pad with 1 to 64 spaces (never 0) so that the data starts
  // on a 64-byte boundary. Version 1.0 holds headers up to 65535 bytes; 2.0
  // lifts that limit.
  auto padding_for = [&dict](size_t prefix) {
    // The 1 stands for the closing newline. For float32 (2, 3) the dict is 79 bytes with its
    // growth room: 10 + 79 + 1 = 90, which leaves 26 over 64, so 38 spaces are added and the data
    // starts at byte 128.
    return kHeaderAlignment - (prefix + dict.size() + 1) % kHeaderAlignment;
  };
  size_t prefix = 10;
  size_t header_length = dict.size() + padding_for(prefix) + 1;
  // The length must fit the two-byte field of version 1.0. Switching to 2.0 lengthens the preamble
  // by two bytes, so the padding has to be worked out again.
  const bool version2 = header_length > 0xffff;
  if (version2) {
    prefix = 12;
    header_length = dict.size() + padding_for(prefix) + 1;
  }
  std::string header(kMagic);
  header.push_back(static_cast<char>(version2 ? 2 : 1));
  header.push_back(0);
  // Writes the length lowest byte first, in two or four bytes; 118 becomes 0x76 0x00.
  for (size_t i = 0; i < prefix - 8; ++i) {
    header.push_back(static_cast<char>((header_length >> (8 * i)) & 0xff));
  }
  header += dict;
  // The header holds preamble and dict by now, so this adds just the padding and leaves one byte
  // for the newline.
  header.append(prefix + header_length - header.size() - 1, ' ');
  header.push_back('\n');
  return header;
}

absl::StatusOr<qv_serving::Tensor> ReadNpyFile(const std::string& path) {
  absl::StatusOr<std::string> contents = ReadFile(path);
  if (!contents.ok()) return contents.status();
  absl::StatusOr<qv_serving::Tensor> tensor = ParseNpy(*std::move(contents));
  // ReadFile's errors already name the path, so only parse errors get it added; the status code is
  // kept.
  if (!tensor.ok()) {
    return absl::Status(tensor.status().code(),
                        absl::StrCat(path, ": ", tensor.status().message()));
  }
  return tensor;
}

absl::Status WriteNpyFile(const std::string& path,
                          const qv_serving::Tensor& tensor) {
  // Built before the file is opened, because WriteFile truncates: a tensor that is refused leaves
  // an existing file as it was.
  absl::StatusOr<std::string> header = EncodeNpyHeader(tensor);
  if (!header.ok()) {
    return absl::Status(header.status().code(),
                        absl::StrCat("cannot write ", path, ": ",
                                     header.status().message()));
  }
  return WriteFile(path, {*header, tensor.data()});
}

}  // namespace tools
}  // namespace quarvel
