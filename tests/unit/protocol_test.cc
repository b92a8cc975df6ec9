// The wire format that clients rely on, the registration of the service's
// descriptor for reflection, and the base service's answer to a method that
// is not overridden.
#include <google/protobuf/descriptor.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "gtest/gtest.h"
#include "qv_service.grpc.pb.h"
#include "qv_service.pb.h"

namespace quarvel {
namespace serving {
namespace {

// Takes ints so that a list can mix character literals with values such as 0xFF, which a braced
// list of signed chars would reject as narrowing. Appending one by one also keeps zero bytes,
// where a string built from a C literal would stop.
std::string Bytes(std::initializer_list<int> values) {
  std::string bytes;
  for (int value : values) {
    bytes.push_back(static_cast<char>(value));
  }
  return bytes;
}

std::string Hex(const std::string& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  // The byte has to be unsigned. As a signed char, 0xFF would be -1, and shifting it would give a
  // negative index into kDigits.
  for (unsigned char byte : bytes) {
    if (!text.empty()) {
      text += ' ';
    }
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

// The message is serialized while the table is built, so a single test body can compare messages
// of different types.
struct WireCase {
  std::string label;
  std::string serialized;
  std::string expected;
};

void PrintTo(const WireCase& wire_case, std::ostream* os) {
  *os << wire_case.label;
}

// A field's key byte is its number times 8 plus its wire type, where 0 is a varint and 2 is
// length-delimited. So 0x0A is field 1 with a length, 0x10 is field 2 as a varint, 0x12 is field 2
// with a length and 0x1A is field 3 with a length.
std::vector<WireCase> SerializationCases() {
  std::vector<WireCase> cases;

  qv_serving::Tensor empty_tensor;
  cases.push_back(
      {"EmptyTensorIsZeroBytes", empty_tensor.SerializeAsString(), ""});

  qv_serving::PredictReply reply;
  reply.add_result();
  cases.push_back({"ReplyWithOneEmptyTensor", reply.SerializeAsString(),
                   Bytes({0x0A, 0x00})});

  // Calling the mutable accessor is enough to make the submessage present. It is then written as a
  // key and a length of 0, unlike the empty tensor above, which has no shape and takes no bytes.
  qv_serving::Tensor empty_shape;
  empty_shape.mutable_tensor_shape();
  cases.push_back({"PresentEmptyShapeIsWritten",
                   empty_shape.SerializeAsString(), Bytes({0x0A, 0x00})});

  // Packed means one key and one length for the whole list: 0A, length 2, then the values 1 and 3.
  qv_serving::TensorShape dims;
  dims.add_dims(1);
  dims.add_dims(3);
  cases.push_back({"DimsArePacked", dims.SerializeAsString(),
                   Bytes({0x0A, 0x02, 0x01, 0x03})});

  // A negative value is encoded as a 64-bit number in groups of 7 bits, which takes ten bytes:
  // nine times FF and a final 01. The second 0A is that length of 10, not another key.
  qv_serving::TensorShape negative;
  negative.add_dims(-1);
  cases.push_back({"NegativeDimIsTenByteVarint", negative.SerializeAsString(),
                   Bytes({0x0A, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                          0xFF, 0xFF, 0x01})});

  // 0A 03 opens the shape, whose own three bytes are 0A 01 02. Then come 10 0B for type 11 and 1A
  // 02 for two bytes of data.
  qv_serving::Tensor full;
  full.mutable_tensor_shape()->add_dims(2);
  full.set_tensor_type(qv_serving::QV_FLOAT32);
  full.set_data("ab");
  cases.push_back({"TensorFieldKeys", full.SerializeAsString(),
                   Bytes({0x0A, 0x03, 0x0A, 0x01, 0x02, 0x10, 0x0B, 0x1A, 0x02,
                          'a', 'b'})});

  // Setting an index to 0 leaves no trace on the wire, so a reader cannot tell it from an index
  // never set.
  qv_serving::Images images;
  images.add_images("x");
  images.add_images("yz");
  images.set_input_index(0);
  cases.push_back({"ImagesIndexZeroNotWritten", images.SerializeAsString(),
                   Bytes({0x0A, 0x01, 'x', 0x0A, 0x02, 'y', 'z'})});

  qv_serving::Images indexed;
  indexed.set_input_index(2);
  cases.push_back(
      {"ImagesIndexKey", indexed.SerializeAsString(), Bytes({0x10, 0x02})});

  qv_serving::PredictRequest request;
  request.add_data();
  request.add_images();
  cases.push_back({"RequestFieldKeys", request.SerializeAsString(),
                   Bytes({0x0A, 0x00, 0x12, 0x00})});

  return cases;
}

class WireFormatTest : public ::testing::TestWithParam<WireCase> {};

TEST_P(WireFormatTest, SerializesToExactBytes) {
  // Comparing hex text makes a mismatch readable, since the raw strings hold unprintable bytes.
  EXPECT_EQ(Hex(GetParam().serialized), Hex(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, WireFormatTest,
                         ::testing::ValuesIn(SerializationCases()),
                         [](const ::testing::TestParamInfo<WireCase>& info) {
                           return info.param.label;
                         });

TEST(WireParseTest, PresentEmptyShapeStaysPresent) {
  qv_serving::Tensor tensor;
  ASSERT_TRUE(tensor.ParseFromString(Bytes({0x0A, 0x00})));
  EXPECT_TRUE(tensor.has_tensor_shape());
  EXPECT_EQ(tensor.tensor_shape().dims_size(), 0);
}

// The second form repeats the key 08, field 1 as a varint, before each value. Clients may send
// either form, and both must give the dims 1 and 3.
TEST(WireParseTest, PackedAndUnpackedDimsAlike) {
  for (const std::string& bytes :
       {Bytes({0x0A, 0x02, 0x01, 0x03}), Bytes({0x08, 0x01, 0x08, 0x03})}) {
    qv_serving::TensorShape shape;
    ASSERT_TRUE(shape.ParseFromString(bytes)) << Hex(bytes);
    ASSERT_EQ(shape.dims_size(), 2) << Hex(bytes);
    EXPECT_EQ(shape.dims(0), 1);
    EXPECT_EQ(shape.dims(1), 3);
  }
}

// 0D is 13. An unlisted number survives parsing and is written back unchanged, which is what lets
// ServingTensor see it and warn about it.
TEST(WireParseTest, TypeBeyondEnumerationIsKept) {
  qv_serving::Tensor tensor;
  ASSERT_TRUE(tensor.ParseFromString(Bytes({0x10, 0x0D})));
  EXPECT_EQ(static_cast<int>(tensor.tensor_type()), 13);
  EXPECT_EQ(Hex(tensor.SerializeAsString()), "10 0D");
}

TEST(WireParseTest, UnknownFieldsSkippedAndBytesUnchecked) {
  // Field 15 (varint 5) is unknown; data holds bytes that are not UTF-8.
  qv_serving::Tensor tensor;
  // 78 is 15 times 8 plus wire type 0. The data field comes before the type here, so the test also
  // shows that fields may arrive out of numeric order.
  ASSERT_TRUE(tensor.ParseFromString(
      Bytes({0x78, 0x05, 0x1A, 0x02, 0xFF, 0xFE, 0x10, 0x06})));
  EXPECT_EQ(tensor.tensor_type(), qv_serving::QV_INT32);
  EXPECT_EQ(tensor.data(), Bytes({0xFF, 0xFE}));
}

// Linking the daemon's core registers the protocol's descriptor, which is
// what server reflection describes to clients.
TEST(DescriptorTest, ServiceIsInTheGeneratedPool) {
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(
          "qv_serving.QVService");
  ASSERT_NE(service, nullptr);
  ASSERT_EQ(service->method_count(), 2);
  // Methods are numbered in the order the service declares them, so swapping them in the protocol
  // fails here.
  const char* const kNames[] = {"Predict", "Test"};
  for (int i = 0; i < 2; ++i) {
    const google::protobuf::MethodDescriptor* method = service->method(i);
    EXPECT_EQ(method->name(), kNames[i]);
    EXPECT_EQ(method->input_type()->full_name(), "qv_serving.PredictRequest");
    EXPECT_EQ(method->output_type()->full_name(), "qv_serving.PredictReply");
    EXPECT_FALSE(method->client_streaming());
    EXPECT_FALSE(method->server_streaming());
  }
}

TEST(ServiceTest, MethodNotOverriddenIsUnimplemented) {
  qv_serving::QVService::Service service;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 lets the system choose a free port, so parallel test runs do not collide. The chosen
  // number is stored in port when the server starts.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(),
                           &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  ASSERT_GT(port, 0);

  auto stub = qv_serving::QVService::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
  for (const bool predict : {true, false}) {
    // A ClientContext serves a single call, so each round makes its own. The deadline turns a call
    // that gets no answer into a failure instead of a hang.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(30));
    qv_serving::PredictRequest request;
    request.add_data()->set_data("abc");
    qv_serving::PredictReply reply;
    const grpc::Status status = predict
                                    ? stub->Predict(&context, request, &reply)
                                    : stub->Test(&context, request, &reply);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED)
        << (predict ? "Predict" : "Test") << ": " << status.error_message();
    EXPECT_EQ(reply.result_size(), 0);
  }
  // The service is declared before the server and so outlives it, as gRPC requires of a registered
  // service.
  server->Shutdown();
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
