// The .npy reader and writer against headers numpy 1.24 itself writes, and
// against the malformed and unsupported files users hand the tools.
#include "tools/common/npy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/common/data_type.h"

namespace quarvel {
namespace tools {
namespace {

using ::testing::HasSubstr;

// Fills a tensor with exactly as many bytes as its type and dims call for. The type and dims must
// be set before ExpectedDataBytes is asked, and its result is dereferenced unchecked, so callers
// must pass a type and shape that have a computable size.
qv_serving::Tensor MakeTensor(qv_serving::DataType type, std::vector<int64_t> dims) {
  qv_serving::Tensor tensor;
  tensor.set_tensor_type(type);
  for (int64_t dim : dims) tensor.mutable_tensor_shape()->add_dims(dim);
  const size_t bytes = *ExpectedDataBytes(tensor);
  std::string data(bytes, '\0');
  // 37 is odd, so the pattern 11, 48, 85, ... runs through 256 different byte values before it
  // repeats. A shifted or reordered copy of the data therefore differs from the original, which
  // zeros would hide.
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<char>(i * 37 + 11);
  tensor.set_data(data);
  return tensor;
}

// "\x93NUMPY" 1.0, the little-endian length, the dict, and padding as numpy
// writes it: room for the first dimension to grow, then spaces up to a
// 64-byte boundary, then '\n'.
std::string NumpyHeader(const std::string& dict, size_t total) {
  // The explicit 8 keeps the minor version byte, which is zero; taken as a C string, the literal
  // would end just before it.
  std::string header("\x93NUMPY\x01\x00", 8);
  // The length field counts what follows the 10 preamble bytes: 6 of magic, 2 of version and 2 of
  // length. A total of 128 gives 118, stored as 0x76 0x00.
  const size_t length = total - 10;
  header.push_back(static_cast<char>(length & 0xff));
  header.push_back(static_cast<char>(length >> 8));
  header += dict;
  // The -1 leaves room for the newline. A 57-byte dict ends at byte 67, so 60 spaces and '\n' make
  // 128. The total must be larger than preamble plus dict, or the unsigned subtraction wraps to a
  // huge count.
  header.append(total - header.size() - 1, ' ');
  header.push_back('\n');
  return header;
}

struct NumpyCase {
  qv_serving::DataType type;
  std::vector<int64_t> dims;
  std::string dict;  // from numpy.save of numpy.zeros(shape, dtype)
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it must stay in the namespace of the
// struct. Without it a failing case would be printed as raw bytes.
void PrintTo(const NumpyCase& c, std::ostream* out) { *out << DataTypeName(c.type); }

class NumpyHeaderTest : public ::testing::TestWithParam<NumpyCase> {};

// Checks the writer byte for byte against numpy's text first, then feeds that same header to the
// reader, so a mistake shared by both sides cannot cancel out.
TEST_P(NumpyHeaderTest, WritesNumpysHeaderAndReadsItBack) {
  const NumpyCase& c = GetParam();
  const qv_serving::Tensor tensor = MakeTensor(c.type, c.dims);
  absl::StatusOr<std::string> header = EncodeNpyHeader(tensor);
  ASSERT_TRUE(header.ok()) << header.status();
  // 128 fits because the dicts listed below are short. A case with a much longer shape would need
  // the next multiple of 64 here.
  EXPECT_EQ(*header, NumpyHeader(c.dict, 128));

  absl::StatusOr<qv_serving::Tensor> parsed = ParseNpy(*header + tensor.data());
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  EXPECT_EQ(parsed->tensor_type(), c.type);
  // Shapes are compared as text so that a mismatch prints readable dimensions.
  EXPECT_EQ(FormatShape(parsed->tensor_shape().dims()), FormatShape(tensor.tensor_shape().dims()));
  EXPECT_EQ(parsed->data(), tensor.data());
}

// The shapes cover the forms of a Python tuple: () for a scalar, (2,) with its lone comma, and
// longer lists. A scalar still holds one element, so QV_INT8 carries one byte, while (0,) carries
// none; the reader must tell them apart. One-byte types are written with '|' since they have no
// byte order.
INSTANTIATE_TEST_SUITE_P(
    EveryType, NumpyHeaderTest,
    ::testing::Values(
        NumpyCase{qv_serving::QV_BOOL, {2}, "{'descr': '|b1', 'fortran_order': False, 'shape': (2,), }"},
        NumpyCase{qv_serving::QV_INT8, {}, "{'descr': '|i1', 'fortran_order': False, 'shape': (), }"},
        NumpyCase{qv_serving::QV_UINT8, {0}, "{'descr': '|u1', 'fortran_order': False, 'shape': (0,), }"},
        NumpyCase{qv_serving::QV_INT16, {2, 3}, "{'descr': '<i2', 'fortran_order': False, 'shape': (2, 3), }"},
        NumpyCase{qv_serving::QV_UINT16, {1}, "{'descr': '<u2', 'fortran_order': False, 'shape': (1,), }"},
        NumpyCase{qv_serving::QV_INT32, {3}, "{'descr': '<i4', 'fortran_order': False, 'shape': (3,), }"},
        NumpyCase{qv_serving::QV_UINT32, {1, 1, 1}, "{'descr': '<u4', 'fortran_order': False, 'shape': (1, 1, 1), }"},
        NumpyCase{qv_serving::QV_INT64, {2}, "{'descr': '<i8', 'fortran_order': False, 'shape': (2,), }"},
        NumpyCase{qv_serving::QV_UINT64, {2}, "{'descr': '<u8', 'fortran_order': False, 'shape': (2,), }"},
        NumpyCase{qv_serving::QV_FLOAT16, {4}, "{'descr': '<f2', 'fortran_order': False, 'shape': (4,), }"},
        NumpyCase{qv_serving::QV_FLOAT32, {1, 3, 224, 224}, "{'descr': '<f4', 'fortran_order': False, 'shape': (1, 3, 224, 224), }"},
        NumpyCase{qv_serving::QV_FLOAT64, {2, 2}, "{'descr': '<f8', 'fortran_order': False, 'shape': (2, 2), }"}),
    [](const ::testing::TestParamInfo<NumpyCase>& info) { return DataTypeName(info.param.type); });

// Files numpy (or another writer) may produce that the reader must accept.
struct AcceptedCase {
  // Becomes part of the GoogleTest test name, so it must be unique in the suite and made of
  // letters and digits.
  const char* name;
  std::string file;
  qv_serving::DataType type;
  // Written the way FormatShape prints it, such as "[1, 2]".
  std::string shape;
};

void PrintTo(const AcceptedCase& c, std::ostream* out) { *out << c.name; }

class NpyAcceptedTest : public ::testing::TestWithParam<AcceptedCase> {};

// Compares type and shape but not the data bytes; NumpyHeaderTest covers those.
TEST_P(NpyAcceptedTest, Parses) {
  absl::StatusOr<qv_serving::Tensor> parsed = ParseNpy(GetParam().file);
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  EXPECT_EQ(parsed->tensor_type(), GetParam().type);
  EXPECT_EQ(FormatShape(parsed->tensor_shape().dims()), GetParam().shape);
}

// Builds a file with the four-byte length field of versions 2 and 3. It adds no padding, so the
// cases that use it also show that the reader does not insist on a 64-byte boundary. Any major
// number can be passed, which the UnknownVersion case uses.
std::string WithVersion(int major, const std::string& dict, const std::string& data) {
  std::string file("\x93NUMPY", 6);
  file.push_back(static_cast<char>(major));
  file.push_back(0);
  // The length includes the newline appended after the dict: a 57-byte dict gives 58, written low
  // byte first as 0x3a 0 0 0.
  const size_t length = dict.size() + 1;
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<char>((length >> (8 * i)) & 0xff));
  return file + dict + "\n" + data;
}

// These sit just on the accepted side of a rule. '>' has no effect on one-byte elements, and
// Fortran order lays out (1, 2) just as C order does because one dimension is 1. The Version3 data
// gives its length explicitly because it contains a zero byte.
INSTANTIATE_TEST_SUITE_P(
    Files, NpyAcceptedTest,
    ::testing::Values(
        AcceptedCase{"BigEndianSingleByte",
                     NumpyHeader("{'descr': '>u1', 'fortran_order': False, 'shape': (2,), }", 128) + "ab",
                     qv_serving::QV_UINT8, "[2]"},
        AcceptedCase{"FortranOrderOneDimension",
                     NumpyHeader("{'descr': '<i2', 'fortran_order': True, 'shape': (1, 2), }", 128) + "abcd",
                     qv_serving::QV_INT16, "[1, 2]"},
        AcceptedCase{"DoubleQuotesNoTrailingComma",
                     NumpyHeader("{\"descr\": \"<i2\", \"fortran_order\": False, \"shape\": (2,)}", 128) + "abcd",
                     qv_serving::QV_INT16, "[2]"},
        AcceptedCase{"Version2", WithVersion(2, "{'descr': '<f4', 'fortran_order': False, 'shape': (1,), }", "abcd"),
                     qv_serving::QV_FLOAT32, "[1]"},
        AcceptedCase{"Version3", WithVersion(3, "{'descr': '|b1', 'fortran_order': False, 'shape': (3,), }",
                                             std::string("\1\0\1", 3)),
                     qv_serving::QV_BOOL, "[3]"}),
    [](const ::testing::TestParamInfo<AcceptedCase>& info) { return info.param.name; });

struct RejectedCase {
  const char* name;
  std::string file;
  // Matched as a substring, so the rest of the message may change without breaking the case.
  const char* message;  // a part of the error that tells the user why
};

void PrintTo(const RejectedCase& c, std::ostream* out) { *out << c.name; }

class NpyRejectedTest : public ::testing::TestWithParam<RejectedCase> {};

TEST_P(NpyRejectedTest, SaysWhy) {
  absl::StatusOr<qv_serving::Tensor> parsed = ParseNpy(GetParam().file);
  ASSERT_FALSE(parsed.ok());
  EXPECT_THAT(std::string(parsed.status().message()), HasSubstr(GetParam().message));
}

// Keeps the rejected headers well formed apart from the fault under test, so that the length field
// or padding is not what fails.
std::string Header(const std::string& dict) { return NumpyHeader(dict, 128); }

// Where a later check could also fail, the data is sized to fit: FortranOrder has 24 bytes for six
// floats, so the order alone is at fault, and (2, 3) has two dimensions above 1, where order
// matters. TruncatedHeader keeps 40 bytes of a header that announces 128. OverflowingShape
// multiplies 2^32 by 2^32, which wraps to 0 in 64 bits; an unchecked product would match the empty
// data and be accepted.
INSTANTIATE_TEST_SUITE_P(
    Files, NpyRejectedTest,
    ::testing::Values(
        RejectedCase{"Empty", "", "not a .npy file"},
        RejectedCase{"NotNpy", "PK\x03\x04 a zip archive", "not a .npy file"},
        RejectedCase{"TruncatedPreamble", std::string("\x93NUMPY\x01", 7), "preamble is cut short"},
        RejectedCase{"TruncatedHeader",
                     Header("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }").substr(0, 40),
                     "truncated .npy header"},
        RejectedCase{"UnknownVersion", WithVersion(4, "{}", ""), "unsupported .npy format version 4.0"},
        RejectedCase{"FortranOrder",
                     Header("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 3), }") + std::string(24, 'x'),
                     "Fortran-order"},
        RejectedCase{"BigEndian",
                     Header("{'descr': '>f4', 'fortran_order': False, 'shape': (1,), }") + "abcd",
                     "big-endian"},
        RejectedCase{"Object", Header("{'descr': '|O', 'fortran_order': False, 'shape': (1,), }") + "abcdefgh",
                     "object arrays"},
        RejectedCase{"Complex", Header("{'descr': '<c8', 'fortran_order': False, 'shape': (1,), }") + "abcdefgh",
                     "unsupported dtype '<c8'"},
        RejectedCase{"Unicode", Header("{'descr': '<U3', 'fortran_order': False, 'shape': (1,), }") + "abc",
                     "unsupported dtype '<U3'"},
        RejectedCase{"Structured",
                     Header("{'descr': [('a', '<i4')], 'fortran_order': False, 'shape': (1,), }") + "abcd",
                     "structured arrays"},
        RejectedCase{"MissingShape", Header("{'descr': '<i4', 'fortran_order': False, }"), "needs the keys"},
        RejectedCase{"UnknownKey",
                     Header("{'descr': '<i4', 'fortran_order': False, 'shape': (), 'x': 1, }") + "abcd",
                     "unexpected key 'x'"},
        RejectedCase{"NonNumericShape",
                     Header("{'descr': '<i4', 'fortran_order': False, 'shape': (n,), }"),
                     "'shape' holds something other than sizes"},
        RejectedCase{"TruncatedData",
                     Header("{'descr': '<f8', 'fortran_order': False, 'shape': (2,), }") + "12345678",
                     "needs 16 bytes but the file holds 8"},
        RejectedCase{"TrailingData",
                     Header("{'descr': '|u1', 'fortran_order': False, 'shape': (2,), }") + "abc",
                     "trailing bytes"},
        RejectedCase{"OverflowingShape",
                     Header("{'descr': '<f8', 'fortran_order': False, 'shape': (4294967296, 4294967296), }"),
                     "too large"}),
    [](const ::testing::TestParamInfo<RejectedCase>& info) { return info.param.name; });

TEST(NpyWriterTest, HeaderTooLongForVersion1UsesVersion2) {
  // 22000 dimensions of 1 make a dict of about 66 KB, past version 1.0's
  // 65535-byte limit.
  qv_serving::Tensor tensor = MakeTensor(qv_serving::QV_FLOAT32, std::vector<int64_t>(22000, 1));
  // The shape multiplies out to one float, so the data is just 4 bytes and the header is the large
  // part.
  absl::StatusOr<std::string> header = EncodeNpyHeader(tensor);
  ASSERT_TRUE(header.ok()) << header.status();
  // Byte 6 is the major version, right after the six magic bytes.
  EXPECT_EQ((*header)[6], 2);
  // The preamble grows from 10 to 12 bytes with the wider length field, so the padding must be
  // worked out from the new size to keep the data on a 64-byte boundary.
  EXPECT_EQ(header->size() % 64, 0u);
  absl::StatusOr<qv_serving::Tensor> parsed = ParseNpy(*header + tensor.data());
  ASSERT_TRUE(parsed.ok()) << parsed.status();
  EXPECT_EQ(parsed->tensor_shape().dims_size(), 22000);
}

TEST(NpyWriterTest, RefusesTensorWhoseBytesDoNotFitItsShape) {
  qv_serving::Tensor tensor = MakeTensor(qv_serving::QV_FLOAT32, {2});
  // Two floats take 8 bytes; dropping one leaves the 7 that the message must report.
  tensor.mutable_data()->pop_back();
  absl::StatusOr<std::string> header = EncodeNpyHeader(tensor);
  ASSERT_FALSE(header.ok());
  EXPECT_THAT(std::string(header.status().message()), HasSubstr("data is 7 bytes"));
  // Starts again from a tensor with matching bytes, so the short data above cannot be the reason
  // for the second refusal.
  tensor = MakeTensor(qv_serving::QV_FLOAT32, {2});
  tensor.set_tensor_type(qv_serving::QV_UNKNOWN);
  EXPECT_FALSE(EncodeNpyHeader(tensor).ok());
}

TEST(NpyFileTest, ErrorsNameTheFile) {
  absl::StatusOr<qv_serving::Tensor> missing = ReadNpyFile("/nonexistent/input.npy");
  ASSERT_FALSE(missing.ok());
  // Expects both the path and the system's reason, so a user can tell a mistyped name from other
  // failures.
  EXPECT_THAT(std::string(missing.status().message()),
              HasSubstr("cannot read /nonexistent/input.npy: No such file"));
  // On Linux a directory can be opened for reading and fails at the read itself, so this exercises
  // a different point of failure from the missing file.
  absl::StatusOr<qv_serving::Tensor> directory = ReadNpyFile("/");
  ASSERT_FALSE(directory.ok());
  EXPECT_THAT(std::string(directory.status().message()), HasSubstr("is a directory"));
}

}  // namespace
}  // namespace tools
}  // namespace quarvel
