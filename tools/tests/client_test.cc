// quarvel-client against a real server: the baseline, which echoes its
// inputs, on a free loopback port.
#include <gmock/gmock.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tools/common/data_type.h"
#include "tools/common/file_io.h"
#include "tools/common/npy.h"
#include "tools/tests/support/child_process.h"

namespace quarvel {
namespace tools {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::BaselineProcess;
using testing::CommandResult;
using testing::RunCommand;

// These tests run the client binary as a child process and compare its exit code, stdout, stderr
// and output files with what was sent. Inputs are built by PatternTensor or by hand, stored
// through WriteNpy or WriteRaw in a directory that belongs to one test, and passed to Client,
// which adds the address of the server shared by the suite. Results come back through
// FileContents, ReadNpyFile or ParseJson. The cases also pin the exit codes: 0 for success, 1 when
// the server cannot be reached or does not give what was asked, 2 for bad usage or input files.
google::protobuf::Struct ParseJson(const std::string& text) {
  google::protobuf::Struct parsed;
  const auto status = google::protobuf::util::JsonStringToMessage(text, &parsed);
  EXPECT_TRUE(status.ok()) << status << "\n" << text;
  return parsed;
}

// Gives a marker text instead of failing, so a missing output shows up as a mismatch in the
// caller's EXPECT_EQ. Two unreadable files would compare equal, so one side has to be a file known
// to have been written.
std::string FileContents(const std::string& path) {
  absl::StatusOr<std::string> contents = ReadFile(path);
  return contents.ok() ? *contents : "<unreadable>";
}

// Builds a tensor with a fixed byte pattern, the same on each run. No dims make a scalar, and a
// zero among them makes a tensor without data.
qv_serving::Tensor PatternTensor(qv_serving::DataType type, std::vector<int64_t> dims) {
  qv_serving::Tensor tensor;
  tensor.set_tensor_type(type);
  for (int64_t dim : dims) tensor.mutable_tensor_shape()->add_dims(dim);
  // ExpectedDataBytes works from the tensor, so the type and the shape have to be set before this
  // line. Its result is dereferenced unchecked: the type must be a known one and the dims valid.
  std::string data(*ExpectedDataBytes(tensor), '\0');
  // Gives 07, 8a, 0d, 90 and so on in hex. As 131 is odd, the 256 byte values all occur before the
  // pattern repeats, so swapped or shifted bytes show up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 131 + 7) & 0xff);
  // Booleans must be 0 or 1.
  if (type == qv_serving::QV_BOOL) {
    // Keeps the low bit, which turns the pattern into 1, 0, 1, 0, 1.
    for (char& byte : data) byte &= 1;
  }
  tensor.set_data(data);
  return tensor;
}

// One baseline for the whole suite; each test gets its own directory.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    server_ = BaselineProcess::Start(/*locked=*/false, &error);
    ASSERT_NE(server_, nullptr) << error;
  }
  static void TearDownTestSuite() { server_.reset(); }

  void SetUp() override {
    // Repeats the check of SetUpTestSuite, whose ASSERT does not leave this function; Client
    // dereferences server_.
    ASSERT_NE(server_, nullptr);
    dir_ = testing::MakeTempDir();
    // With an empty dir_ the paths built below would start at the root of the file system.
    ASSERT_FALSE(dir_.empty());
  }
  // Also runs after a failed ASSERT in SetUp or in the test. If dir_ is still empty, there is
  // nothing to remove.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static CommandResult Client(std::vector<std::string> args) {
    // The address goes before the command. Tests that need another address, or global options
    // after the command, call RunCommand themselves.
    args.insert(args.begin(), {QUARVEL_CLIENT_BIN, "--address", server_->address()});
    return RunCommand(args);
  }

  // Returns the path so that the call can stand inside an argument list. The file comes from the
  // tools' own .npy writer, which is why an output can be compared with it byte for byte.
  std::string WriteNpy(const std::string& name, const qv_serving::Tensor& tensor) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(WriteNpyFile(path, tensor).ok());
    return path;
  }
  // Writes the bytes as they are, for images and for files that are malformed on purpose.
  std::string WriteRaw(const std::string& name, const std::string& bytes) {
    const std::string path = dir_ + "/" + name;
    EXPECT_TRUE(WriteFile(path, {bytes}).ok());
    return path;
  }

  static std::unique_ptr<BaselineProcess> server_;
  std::string dir_;
};

std::unique_ptr<BaselineProcess> ClientTest::server_;

TEST_F(ClientTest, RoundTripsEveryTypeBitExactInInputOrder) {
  // Twelve element types, with the unusual shapes spread among them: a scalar ({}), no elements
  // ({0} and {2, 0, 3}), a single element in two dimensions, and four dimensions.
  const std::vector<std::pair<qv_serving::DataType, std::vector<int64_t>>> inputs = {
      {qv_serving::QV_BOOL, {5}},          {qv_serving::QV_INT8, {2, 3}},
      {qv_serving::QV_UINT8, {0}},         {qv_serving::QV_INT16, {3}},
      {qv_serving::QV_UINT16, {1, 1}},     {qv_serving::QV_INT32, {}},
      {qv_serving::QV_UINT32, {4}},        {qv_serving::QV_INT64, {2, 2}},
      {qv_serving::QV_UINT64, {3}},        {qv_serving::QV_FLOAT16, {7}},
      {qv_serving::QV_FLOAT32, {1, 3, 8, 8}}, {qv_serving::QV_FLOAT64, {2, 0, 3}},
  };
  // The test does not create "out"; the client has to.
  std::vector<std::string> args = {"predict", "--output-dir", dir_ + "/out"};
  std::vector<std::string> paths;
  for (size_t i = 0; i < inputs.size(); ++i) {
    paths.push_back(WriteNpy("in-" + std::to_string(i) + ".npy",
                             PatternTensor(inputs[i].first, inputs[i].second)));
    // One --input per tensor. Their order decides the number in output-N.npy, which the loop below
    // relies on.
    args.insert(args.end(), {"--input", paths.back()});
  }
  const CommandResult result = Client(args);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string output = dir_ + "/out/output-" + std::to_string(i) + ".npy";
    // Compares whole files, header included, rather than values: the pattern may form a NaN, and a
    // NaN is not equal to itself.
    EXPECT_EQ(FileContents(output), FileContents(paths[i])) << "output " << i;
    EXPECT_THAT(result.out, HasSubstr("output " + std::to_string(i) + " written to " + output));
  }
}

TEST_F(ClientTest, OutputsOfNumpysOwnFilesAreByteIdenticalToThem) {
  // The seed is fixed and the values lie from -100 up to 100 before the conversion. What a
  // negative one becomes in an unsigned type does not matter, as just the bytes are compared.
  const std::string script =
      "import sys, numpy as np\n"
      "d = sys.argv[1]\n"
      "rng = np.random.default_rng(7)\n"
      "for t in ['bool','int8','uint8','int16','uint16','int32','uint32','int64','uint64',"
      "'float16','float32','float64']:\n"
      "    a = (rng.random((2, 3)) * 200 - 100).astype(t)\n"
      "    np.save(f'{d}/{t}.npy', a)\n";
  const CommandResult made = RunCommand({"/usr/bin/python3", "-c", script, dir_});
  // A non-zero exit of the script skips the test instead of failing it, so a machine without numpy
  // can still run the suite.
  if (made.exit_code != 0) GTEST_SKIP() << "numpy is not available: " << made.err;
  // These names are also the file names that the script writes, so the two lists have to stay the
  // same. The order here gives the output numbers.
  const std::vector<std::string> types = {"bool", "int8", "uint8", "int16", "uint16", "int32",
                                          "uint32", "int64", "uint64", "float16", "float32", "float64"};
  std::vector<std::string> args = {"predict", "--output-dir", dir_ + "/out"};
  for (const std::string& type : types) args.insert(args.end(), {"--input", dir_ + "/" + type + ".npy"});
  const CommandResult result = Client(args);
  ASSERT_EQ(result.exit_code, 0) << result.err;
  for (size_t i = 0; i < types.size(); ++i) {
    EXPECT_EQ(FileContents(dir_ + "/out/output-" + std::to_string(i) + ".npy"),
              FileContents(dir_ + "/" + types[i] + ".npy"))
        << types[i];
  }
}

TEST_F(ClientTest, TableShowsDtypeShapeLeadingValuesAndTopK) {
  qv_serving::Tensor scores;
  scores.set_tensor_type(qv_serving::QV_FLOAT32);
  scores.mutable_tensor_shape()->add_dims(1);
  scores.mutable_tensor_shape()->add_dims(12);
  // The two largest scores are 9 at index 2 and 7.5 at index 10. The table stops after ten values,
  // so the 7.5, being the eleventh, can appear only in the top-2 line, as "10 (7.5)".
  std::vector<float> values = {0.5f, 0.25f, 9.0f, 1.0f, 0, 0, 0, 0, 0, 0, 7.5f, 0};
  // Takes the floats as they lie in memory, 4 bytes each. This is the tensor's little-endian
  // layout on a little-endian host.
  scores.set_data(std::string(reinterpret_cast<const char*>(values.data()), values.size() * 4));
  const CommandResult result =
      Client({"predict", "--input", WriteNpy("scores.npy", scores), "--top", "2"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  EXPECT_THAT(result.out, HasSubstr("index  dtype    shape    values"));
  EXPECT_THAT(result.out,
              HasSubstr("0      float32  [1, 12]  0.5, 0.25, 9, 1, 0, 0, 0, 0, 0, 0, ... (12 values)"));
  EXPECT_THAT(result.out, HasSubstr("row 0:  2 (9)  10 (7.5)"));
}

TEST_F(ClientTest, JsonOutputParsesWithExactValues) {
  const CommandResult result = Client(
      {"--json", "predict", "--input", WriteNpy("a.npy", PatternTensor(qv_serving::QV_INT16, {2, 2}))});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  const google::protobuf::Struct json = ParseJson(result.out);
  const auto& outputs = json.fields().at("outputs").list_value();
  ASSERT_EQ(outputs.values_size(), 1);
  const auto& output = outputs.values(0).struct_value().fields();
  EXPECT_EQ(output.at("dtype").string_value(), "int16");
  EXPECT_EQ(output.at("shape").list_value().values(1).number_value(), 2);
  EXPECT_EQ(output.at("element_count").number_value(), 4);
  // Bytes 07 8a little-endian: 0x8a07 as int16.
  EXPECT_EQ(output.at("values").list_value().values(0).number_value(), -30201);
}

TEST_F(ClientTest, ImagesGoAsOneBatchInOrder) {
  // Just the leading signature is real, followed by text that no decoder would accept. The client
  // therefore has to recognise an image by its first bytes and send the file unchanged.
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "png body";
  const std::string jpeg = std::string("\xff\xd8\xff\xe0", 4) + "jpeg body";
  const CommandResult result =
      Client({"predict", "--image", WriteRaw("a.png", png), WriteRaw("b.jpg", jpeg),
              "--input-index", "1", "--output-dir", dir_ + "/out"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The baseline answers each image with its bytes as a uint8 tensor.
  absl::StatusOr<qv_serving::Tensor> first = ReadNpyFile(dir_ + "/out/output-0.npy");
  absl::StatusOr<qv_serving::Tensor> second = ReadNpyFile(dir_ + "/out/output-1.npy");
  ASSERT_TRUE(first.ok() && second.ok());
  // The two bodies differ, so images answered in the wrong order fail here.
  EXPECT_EQ(first->data(), png);
  EXPECT_EQ(second->data(), jpeg);
}

// One malformed file and the error it must cause. name becomes part of the test's name, so it has
// to be unique and free of spaces and punctuation; as_image chooses between --image and --input;
// message need only be a part of stderr.
struct BadInputCase {
  const char* name;
  std::string bytes;
  bool as_image;
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the case by its name; otherwise it
// would dump the object's raw bytes.
void PrintTo(const BadInputCase& c, std::ostream* out) { *out << c.name; }

// A suite of its own to GoogleTest, so the inherited SetUpTestSuite runs again and starts another
// baseline. Both suites use the same static server_, which works because one suite is torn down
// before the next is set up.
class ClientBadInputTest : public ClientTest,
                           public ::testing::WithParamInterface<BadInputCase> {};

// Builds a version 1.0 .npy file around any header text, so a case can hold a dict that the tools'
// own writer would not produce. The header is not padded for alignment.
std::string NpyWithDict(const std::string& dict, const std::string& data) {
  // The explicit 8 keeps the zero byte of the version, at which a plain C string would end.
  std::string file("\x93NUMPY\x01\x00", 8);
  // The length counts the newline after the dict. The Fortran-order dict below has 58 characters,
  // which gives 59, stored low byte first as 3b 00. Two bytes limit the header to 65535.
  const size_t length = dict.size() + 1;
  file.push_back(static_cast<char>(length & 0xff));
  file.push_back(static_cast<char>(length >> 8));
  return file + dict + "\n" + data;
}

TEST_P(ClientBadInputTest, ExitsTwoWithAClearMessage) {
  const BadInputCase& c = GetParam();
  const std::string path = WriteRaw(c.as_image ? "bad.gif" : "bad.npy", c.bytes);
  const CommandResult result =
      Client({"predict", c.as_image ? "--image" : "--input", path});
  EXPECT_EQ(result.exit_code, 2);
  // The message has to name the file, since one command can take several.
  EXPECT_THAT(result.err, HasSubstr(path + ": "));
  EXPECT_THAT(result.err, HasSubstr(c.message));
  // Nothing may reach stdout on a refused input, so a script reading it sees no partial result.
  EXPECT_THAT(result.out, IsEmpty());
}

// Apart from the truncated one, the .npy cases carry as much data as their shape needs (four
// 4-byte floats, one 16-byte complex, one 8-byte integer), so the header is the sole reason to
// refuse them. The truncated header announces 0x76 = 118 bytes and has 8. The lambda names each
// test after its case.
INSTANTIATE_TEST_SUITE_P(
    Files, ClientBadInputTest,
    ::testing::Values(
        BadInputCase{"TruncatedHeader", std::string("\x93NUMPY\x01\x00\x76\x00{'descr'", 18), false,
                     "truncated .npy header"},
        BadInputCase{"FortranOrder",
                     NpyWithDict("{'descr': '<f4', 'fortran_order': True, 'shape': (2, 2), }",
                                 std::string(16, '\0')),
                     false, "Fortran-order arrays are not supported"},
        BadInputCase{"UnsupportedDtype",
                     NpyWithDict("{'descr': '<c16', 'fortran_order': False, 'shape': (1,), }",
                                 std::string(16, '\0')),
                     false, "unsupported dtype '<c16'"},
        BadInputCase{"BigEndian",
                     NpyWithDict("{'descr': '>i8', 'fortran_order': False, 'shape': (1,), }",
                                 std::string(8, '\0')),
                     false, "big-endian arrays"},
        BadInputCase{"NotAnImage", "GIF89a....", true, "not a PNG or JPEG image"},
        BadInputCase{"EmptyImage", "", true, "the file is empty"}),
    [](const ::testing::TestParamInfo<BadInputCase>& info) { return info.param.name; });

TEST_F(ClientTest, UsageErrorsExitTwo) {
  // The server is up during these runs, so exit code 2 comes from the command line alone.
  EXPECT_EQ(Client({}).exit_code, 2);
  EXPECT_EQ(Client({"predict"}).exit_code, 2);
  EXPECT_EQ(Client({"predict", "--input", dir_ + "/missing.npy"}).exit_code, 2);
  EXPECT_EQ(Client({"frobnicate"}).exit_code, 2);
  EXPECT_EQ(Client({"--timeout", "-1", "test"}).exit_code, 2);
}

// A port that is bound but not listening refuses connections for as long
// as the socket is held.
class RefusingPort {
 public:
  // Binds to port 0, which makes the kernel choose a free port, and never calls listen.
  RefusingPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    // An in-out argument: it tells getsockname how much room there is and receives the size used.
    socklen_t length = sizeof(address);
    // Reads back the port that the kernel chose; until here the structure still holds 0.
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  // Frees the port, after which another process could listen on it. The object therefore has to
  // outlive the commands that use its address.
  ~RefusingPort() { close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

TEST_F(ClientTest, UnreachableServerIsUnavailableAndExitsOne) {
  RefusingPort refusing;
  for (const char* command : {"test", "health", "list"}) {
    // Not through Client, which would put the live server's address in front.
    const CommandResult result =
        RunCommand({QUARVEL_CLIENT_BIN, "--address", refusing.address(), "--timeout", "5", command});
    EXPECT_EQ(result.exit_code, 1) << command;
    EXPECT_THAT(result.err, StartsWith("UNAVAILABLE: ")) << command;
  }
}

TEST_F(ClientTest, HealthIsServingForTheServerAndQvService) {
  for (const char* service : {"", "qv_serving.QVService"}) {
    const CommandResult result = Client({"health", "--service", service});
    EXPECT_EQ(result.exit_code, 0) << result.err;
    EXPECT_EQ(result.out, "SERVING\n");
  }
  const CommandResult json = Client({"--json", "health"});
  EXPECT_EQ(ParseJson(json.out).fields().at("status").string_value(), "SERVING");
  const CommandResult unknown = Client({"health", "--service", "no.Such"});
  // A service the server does not know is a failed call with a gRPC code, not a health status on
  // stdout.
  EXPECT_EQ(unknown.exit_code, 1);
  EXPECT_THAT(unknown.err, StartsWith("NOT_FOUND: "));
}

TEST_F(ClientTest, ListShowsServicesAndQvServiceMethodsAndMessages) {
  const CommandResult result = Client({"list"});
  ASSERT_EQ(result.exit_code, 0) << result.err;
  // The two leading spaces and the newline make this match the end of an indented line, so a
  // longer service name starting the same way would not pass.
  EXPECT_THAT(result.out, HasSubstr("  grpc.health.v1.Health\n"));
  EXPECT_THAT(result.out, HasSubstr("  qv_serving.QVService\n"));
  EXPECT_THAT(result.out,
              HasSubstr("rpc Predict(qv_serving.PredictRequest) returns (qv_serving.PredictReply)"));
  EXPECT_THAT(result.out,
              HasSubstr("rpc Test(qv_serving.PredictRequest) returns (qv_serving.PredictReply)"));
  EXPECT_THAT(result.out, HasSubstr("message qv_serving.Tensor\n"
                                    "  qv_serving.TensorShape tensor_shape = 1\n"
                                    "  qv_serving.DataType tensor_type = 2\n"
                                    "  bytes data = 3\n"));
  EXPECT_THAT(result.out, HasSubstr("  QV_FLOAT64 = 12\n"));

  const CommandResult json = Client({"--json", "list"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // Copied out of the temporary Struct; methods below is a reference into this copy and needs it
  // alive.
  const auto described = ParseJson(json.out).fields().at("described").list_value();
  ASSERT_EQ(described.values_size(), 1);
  const auto& methods = described.values(0).struct_value().fields().at("methods").list_value();
  ASSERT_EQ(methods.values_size(), 2);
  EXPECT_EQ(methods.values(0).struct_value().fields().at("name").string_value(), "Predict");

  // Two failures that must read differently: a service that the server does not list, and further
  // down one that it lists but cannot describe.
  const CommandResult missing = Client({"list", "no.Such"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_THAT(missing.err, HasSubstr("does not offer no.Such"));

  // Listed, but gRPC's built-in health service leaves no descriptor for
  // reflection to give.
  const CommandResult health = Client({"list", "grpc.health.v1.Health"});
  EXPECT_EQ(health.exit_code, 1);
  EXPECT_THAT(health.err,
              HasSubstr("offers grpc.health.v1.Health but does not describe "
                        "it: its reflection has no descriptor for that "
                        "service (NOT_FOUND: "));
}

// The round trip of the call, in the table and in JSON.
TEST_F(ClientTest, PredictShowsTheRoundTrip) {
  const std::string input =
      WriteNpy("a.npy", PatternTensor(qv_serving::QV_FLOAT32, {4}));
  const CommandResult table = Client({"predict", "--input", input});
  ASSERT_EQ(table.exit_code, 0) << table.err;
  // MatchesRegex has to match the whole output, so the round trip must be the last line, with
  // three decimals. (.|\n)* takes in the lines before it whether or not the dot matches a newline.
  EXPECT_THAT(table.out, ::testing::MatchesRegex(
                             "(.|\n)*\nround trip [0-9]+[.][0-9]{3} ms\n"));
  const CommandResult json = Client({"--json", "predict", "--input", input});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  EXPECT_GT(ParseJson(json.out).fields().at("round_trip_ms").number_value(),
            0);
}

// The global options work after the command too, and with --json every
// error is one JSON line on stderr: a call's with its gRPC code, a local
// one with its message alone, whatever bytes the message holds.
TEST_F(ClientTest, GlobalOptionsAfterTheCommandAndErrorsAsJson) {
  // Calls RunCommand directly, because Client would place --address before the command.
  const CommandResult after = RunCommand(
      {QUARVEL_CLIENT_BIN, "test", "--address", server_->address(), "--json"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "{\"status\":\"OK\"}\n");

  RefusingPort refusing;
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string code;  // the error's "code"; empty: none expected
    std::string message_part;
  };
  // --json stands before the command in some cases and after it in others. A code is expected
  // where the call itself failed; the "does not describe it" error exits with 1 as well but is
  // worded by the client, so it has none. Where message_part is empty, the substring check passes
  // with any message.
  const Case cases[] = {
      {{"--address", refusing.address(), "--json", "test"},
       1,
       "UNAVAILABLE",
       ""},
      {{"health", "--address", refusing.address(), "--json"},
       1,
       "UNAVAILABLE",
       ""},
      {{"--address", server_->address(), "--json", "health", "--service",
        "no.Such"},
       1,
       "NOT_FOUND",
       ""},
      {{"--address", server_->address(), "list", "--json",
        "grpc.health.v1.Health"},
       1,
       "",
       "does not describe it"},
      {{"--json", "predict"}, 2, "", "predict needs inputs"},
      {{"predict", "--json", "--input", WriteRaw("bad.npy", "nonsense")},
       2,
       "",
       "not a .npy file"},
      // A file name that is not UTF-8, in CLI11's own error.
      {{"predict", "--json", "--input", dir_ + "/\xff\xfe.npy"},
       2,
       "",
       "File does not exist"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), QUARVEL_CLIENT_BIN);
    const CommandResult result = RunCommand(args);
    const std::string context = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.exit_code, c.exit_code) << context;
    EXPECT_THAT(result.out, IsEmpty()) << context;
    // Must come before the newline check: on an empty string size() - 1 wraps around to npos,
    // which is also what find returns, and the check would pass.
    ASSERT_FALSE(result.err.empty()) << context;
    // The first newline is the last character, so stderr is exactly one finished line.
    EXPECT_EQ(result.err.find('\n'), result.err.size() - 1) << result.err;
    const auto error =
        ParseJson(result.err).fields().at("error").struct_value().fields();
    EXPECT_THAT(error.at("message").string_value(), HasSubstr(c.message_part))
        << context;
    if (c.code.empty()) {
      // Asks with count because at() on a missing key would abort the test program.
      EXPECT_EQ(error.count("code"), 0u) << context;
    } else {
      EXPECT_EQ(error.at("code").string_value(), c.code) << context;
    }
  }
}

TEST_F(ClientTest, TestCallAnswersOk) {
  const CommandResult result = Client({"test"});
  EXPECT_EQ(result.exit_code, 0) << result.err;
  // The plain form of the answer; with --json the same command prints {"status":"OK"}.
  EXPECT_EQ(result.out, "OK\n");
}

}  // namespace
}  // namespace tools
}  // namespace quarvel
