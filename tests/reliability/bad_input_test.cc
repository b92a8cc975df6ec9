// Malformed requests through the daemon over the real engine: each one is
// answered with the code the engine gives it (INVALID_ARGUMENT with a reason,
// or CANCELLED), never with OK and made-up outputs, and the valid calls
// right after it are answered bit-exact. A few odd but valid requests sit
// among them; they must come back exactly as sent. At the end the daemons
// still serve and stop cleanly; their peak resident sizes are printed.
#include <gmock/gmock.h>
#include <grpcpp/generic/generic_stub.h>
#include <signal.h>

#include <cstdint>
#include <cstdio>
#include <future>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "reliability_support.h"
#include "test_images.h"

namespace quarvel {
namespace reliability {
namespace {

using inference::test::EncodeJpeg;
using inference::test::GradientRgb;
using inference::test::PatchJpegSize;
using inference::test::PatchPngSize;
using qv_serving::PredictReply;
using qv_serving::PredictRequest;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kPredictMethod[] = "/qv_serving.QVService/Predict";
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();

// Which daemon a case goes to.
enum class Model { kIdentity, kTwoInputs };

struct BadInputCase {
  std::string name;
  Model model;
  std::string body;  // the serialized request, as it goes on the wire
  // OK only for the odd but valid requests, which the identity model must
  // echo.
  grpc::StatusCode code;
  // A part of the INVALID_ARGUMENT message: the refusal must be for the
  // reason the case is about, not some earlier one.
  std::string reason;
};

std::string Body(const PredictRequest& request) {
  return request.SerializeAsString();
}

PredictRequest OneTensor(qv_serving::DataType type,
                         const std::vector<int64_t>& dims,
                         const std::string& bytes) {
  PredictRequest request;
  *request.add_data() = MakeTensor(type, dims, bytes);
  return request;
}

PredictRequest OneFloat32(const std::vector<int64_t>& dims, size_t byte_count) {
  return OneTensor(qv_serving::QV_FLOAT32, dims, std::string(byte_count, 'q'));
}

// One batch of the given encoded images for input `input_index`.
PredictRequest ImageBatch(const std::vector<std::string>& images,
                          uint32_t input_index = 0) {
  PredictRequest request;
  qv_serving::Images* batch = request.add_images();
  for (const std::string& image : images) batch->add_images(image);
  batch->set_input_index(input_index);
  return request;
}

std::string RandomBytes(size_t size) {
  std::mt19937 random(20261220);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The sample PNG with one data byte of its first IDAT chunk flipped, so
// that the chunk's CRC no longer matches.
std::string PngWithBadCrc() {
  std::string png = SamplePng();
  const size_t idat = png.find("IDAT");
  png[idat + 6] = static_cast<char>(png[idat + 6] ^ 0x01);
  return png;
}

std::string SampleJpeg() { return EncodeJpeg(16, 16, GradientRgb(16, 16)); }

std::vector<int64_t> Dims(size_t rank, int64_t dim) {
  return std::vector<int64_t>(rank, dim);
}

std::vector<BadInputCase> Cases() {
  using grpc::StatusCode;
  const StatusCode kRefused = StatusCode::INVALID_ARGUMENT;
  PredictRequest two_tensors = OneFloat32({2}, 8);
  // Longer than protobuf reserves for a field read in pieces (50 MB), so
  // the daemon parses it from one contiguous copy.
  constexpr int64_t kLargeElements = 13107201;
  const std::string large_body =
      Body(OneTensor(qv_serving::QV_FLOAT32, {kLargeElements},
                     RandomBytes(4 * kLargeElements)));
  *two_tensors.add_data() = MakeTensor(qv_serving::QV_FLOAT32, {2}, "abcdefgh");
  PredictRequest tensor_and_images = ImageBatch({SamplePng()});
  *tensor_and_images.add_data() = MakeTensor(qv_serving::QV_UINT8, {1}, "x");
  PredictRequest two_batches_one_input = ImageBatch({SamplePng()}, 0);
  two_batches_one_input.add_images()->add_images(SamplePng());
  PredictRequest type_minus_one = OneFloat32({1}, 4);
  type_minus_one.mutable_data(0)->set_tensor_type(
      static_cast<qv_serving::DataType>(-1));
  PredictRequest type_13 = OneFloat32({1}, 4);
  type_13.mutable_data(0)->set_tensor_type(
      static_cast<qv_serving::DataType>(13));
  PredictRequest type_99 = OneFloat32({1}, 4);
  type_99.mutable_data(0)->set_tensor_type(
      static_cast<qv_serving::DataType>(99));
  const std::string png = SamplePng();
  const std::string jpeg = SampleJpeg();

  return {
      // Byte counts that do not fit the shape.
      {"ByteCountOneShort", Model::kIdentity, Body(OneFloat32({2, 3}, 23)),
       kRefused, "has 23 bytes, expected 24"},
      {"ByteCountOneOver", Model::kIdentity, Body(OneFloat32({2, 3}, 25)),
       kRefused, "has 25 bytes, expected 24"},
      {"NoBytesForANonEmptyShape", Model::kIdentity,
       Body(OneFloat32({2, 3}, 0)), kRefused, "has 0 bytes, expected 24"},
      {"BytesForAnEmptyShape", Model::kIdentity, Body(OneFloat32({0}, 4)),
       kRefused, "has 4 bytes, expected 0"},
      {"ScalarWithTwoElements", Model::kIdentity, Body(OneFloat32({}, 8)),
       kRefused, "has 8 bytes, expected 4"},
      // Shapes no tensor can have.
      {"NegativeDim", Model::kIdentity, Body(OneFloat32({2, -3}, 24)), kRefused,
       "dim 1 is -3"},
      {"MostNegativeDim", Model::kIdentity, Body(OneFloat32({kInt64Min}, 4)),
       kRefused, "dim 0 is -9223372036854775808"},
      {"DimsWhoseProductOverflows", Model::kIdentity,
       Body(OneFloat32({int64_t{1} << 32, int64_t{1} << 32}, 4)), kRefused,
       "overflows a signed 64-bit count"},
      {"LargestDimTimesElementSizeOverflows", Model::kIdentity,
       Body(OneFloat32({kInt64Max}, 4)), kRefused,
       "overflows a signed 64-bit count"},
      // A zero dim leaves no elements, but the other dims still overflow the
      // strides libtorch would compute.
      {"ZeroDimBesideOverflowingDims", Model::kIdentity,
       Body(OneFloat32({0, int64_t{1} << 62, int64_t{1} << 62}, 0)), kRefused,
       "overflows a signed 64-bit count"},
      {"Rank1000", Model::kIdentity, Body(OneFloat32(Dims(1000, 2), 4)),
       kRefused, "overflows a signed 64-bit count"},
      {"Rank1000OfOnesIsValid", Model::kIdentity,
       Body(OneFloat32(Dims(1000, 1), 4)), StatusCode::OK, ""},
      {"LargerThanTheBytesSent", Model::kIdentity,
       Body(OneTensor(qv_serving::QV_UINT8, {int64_t{1} << 31}, "x")), kRefused,
       "has 1 bytes, expected 2147483648"},
      // Element types outside the protocol's, and ones libtorch lacks.
      {"TypeUnknown", Model::kIdentity,
       Body(OneTensor(qv_serving::QV_UNKNOWN, {1}, "abcd")), kRefused,
       "element type unknown"},
      {"Type13", Model::kIdentity, Body(type_13), kRefused,
       "element type unknown"},
      {"Type99", Model::kIdentity, Body(type_99), kRefused,
       "element type unknown"},
      {"TypeMinusOne", Model::kIdentity, Body(type_minus_one), kRefused,
       "element type unknown"},
      {"TypeUint16", Model::kIdentity,
       Body(OneTensor(qv_serving::QV_UINT16, {1}, "ab")), kRefused,
       "element type uint16"},
      {"BoolThatIsNeitherZeroNorOne", Model::kIdentity,
       Body(
           OneTensor(qv_serving::QV_BOOL, {3}, std::string("\x01\x00\x02", 3))),
       kRefused, "element 2 has the byte value 2"},
      // Input counts.
      {"TooManyInputs", Model::kIdentity, Body(two_tensors), kRefused,
       "the model takes 1 input, but the request has 2 tensors"},
      {"TensorBesideAnImageBatch", Model::kIdentity, Body(tensor_and_images),
       kRefused, "has 1 tensor and 1 image batch"},
      {"TooFewInputs", Model::kTwoInputs, Body(OneFloat32({2}, 8)), kRefused,
       "the model takes 2 inputs, but the request has 1 tensor"},
      // Images.
      {"BatchWithoutImages", Model::kIdentity, Body(ImageBatch({})), kRefused,
       "batch 0 has no images"},
      {"EmptyImage", Model::kIdentity, Body(ImageBatch({""})), kRefused,
       "image 0 of batch 0: the image is empty"},
      {"TruncatedPng", Model::kIdentity,
       Body(ImageBatch({png.substr(0, png.size() / 2)})), kRefused,
       "undecodable PNG"},
      {"TruncatedJpeg", Model::kIdentity,
       Body(ImageBatch({jpeg.substr(0, jpeg.size() * 2 / 3)})), kRefused,
       "undecodable JPEG"},
      {"RandomBytes", Model::kIdentity, Body(ImageBatch({RandomBytes(600)})),
       kRefused, "not a JPEG or PNG image"},
      {"PngWithBadCrc", Model::kIdentity, Body(ImageBatch({PngWithBadCrc()})),
       kRefused, "undecodable PNG"},
      {"MixedSizesInOneBatch", Model::kIdentity,
       Body(ImageBatch({png, GradientPng(8, 8)})), kRefused,
       "the images of one batch must have one size"},
      {"LaterImageOfABatchBad", Model::kIdentity,
       Body(ImageBatch({png, png, RandomBytes(40)})), kRefused,
       "image 2 of batch 0"},
      // Headers that declare more than the pixel limit: refused before any
      // pixel memory is taken.
      {"PngHeaderDeclaring100000x100000", Model::kIdentity,
       Body(ImageBatch({PatchPngSize(png, 100000, 100000)})), kRefused,
       "declares 100000x100000"},
      {"SmallJpegDeclaring20000x20000", Model::kIdentity,
       Body(ImageBatch({PatchJpegSize(jpeg, 20000, 20000)})), kRefused,
       "declares 20000x20000"},
      // Under the limit, so the pixels (48 MiB) are allocated, but the data
      // ends long before them.
      {"PngDeclaring4096x4096", Model::kIdentity,
       Body(ImageBatch({PatchPngSize(png, 4096, 4096)})), kRefused,
       "undecodable PNG"},
      {"JpegDeclaring4096x4096", Model::kIdentity,
       Body(ImageBatch({PatchJpegSize(jpeg, 4096, 4096)})), kRefused,
       "undecodable JPEG"},
      {"InputIndexOutOfRange", Model::kIdentity, Body(ImageBatch({png}, 1)),
       kRefused, "batch 0 names input 1"},
      {"LargestInputIndex", Model::kIdentity,
       Body(ImageBatch({png}, std::numeric_limits<uint32_t>::max())), kRefused,
       "names input 4294967295"},
      {"TwoBatchesForOneInput", Model::kTwoInputs, Body(two_batches_one_input),
       kRefused, "batches 0 and 1 both name input 0"},
      // Valid inputs whose output a reply cannot carry: a reply's dims are
      // at least 1, so the engine fails the call.
      {"EmptyTensorCannotBeAnswered", Model::kIdentity, Body(OneFloat32({0}, 0)),
       StatusCode::CANCELLED, ""},
      // Bytes that are no PredictRequest at all: gRPC refuses them before
      // the service sees them.
      {"UnparsableBody", Model::kIdentity, std::string("\xff\xff\xff\xff", 4),
       StatusCode::INTERNAL, ""},
      {"BodyCutInsideATensor", Model::kIdentity,
       Body(OneFloat32({2, 3}, 24)).substr(0, 20), StatusCode::INTERNAL, ""},
      {"LargeBodyAnsweredIntact", Model::kIdentity, large_body,
       StatusCode::OK, ""},
      {"LargeBodyCutInsideATensor", Model::kIdentity,
       large_body.substr(0, large_body.size() - 7), StatusCode::INTERNAL, ""},
  };
}

// A Predict with `body` as the request's bytes, unchecked by this side.
grpc::Status PredictWithBody(const std::shared_ptr<grpc::Channel>& channel,
                             const std::string& body, PredictReply* reply) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  context.set_deadline(std::chrono::system_clock::now() + kCallDeadline);
  grpc::Slice slice(body);
  const grpc::ByteBuffer request(&slice, 1);
  grpc::ByteBuffer response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&context, kPredictMethod, grpc::StubOptions(), &request,
                 &response,
                 [&done](grpc::Status status) { done.set_value(status); });
  grpc::Status status = done.get_future().get();
  if (status.ok()) {
    std::vector<grpc::Slice> slices;
    std::string bytes;
    if (response.Dump(&slices).ok()) {
      for (const grpc::Slice& part : slices) {
        bytes.append(reinterpret_cast<const char*>(part.begin()), part.size());
      }
    }
    if (!reply->ParseFromString(bytes)) {
      return grpc::Status(grpc::StatusCode::DATA_LOSS, "unparsable reply");
    }
  }
  return status;
}

void PrintPeakRss(const char* what, ServingDaemon& daemon) {
  std::printf("peak RSS (VmHWM) of the %s daemon: %s\n", what,
              KilobytesText(ProcStatusField(daemon.pid(), "VmHWM")).c_str());
}

// The valid calls each daemon must answer bit-exact between the bad ones:
// a tensor, and on the identity daemon an image too.
void ExpectStillServing(ServingDaemon& daemon, Model model, uint32_t call) {
  const std::shared_ptr<grpc::Channel> channel = daemon.NewChannel();
  PredictRequest request = DistinctRequest(0, call);
  if (model == Model::kTwoInputs) {
    *request.add_data() = DistinctRequest(1, call).data(0);
  }
  PredictReply reply;
  grpc::Status status = ServingDaemon::Predict(channel, request, &reply);
  ASSERT_TRUE(status.ok()) << status.error_code() << " "
                           << status.error_message();
  EXPECT_TRUE(IsEcho(request, reply));
  if (model == Model::kIdentity) {
    PredictReply image_reply;
    status =
        ServingDaemon::Predict(channel, SampleImageRequest(), &image_reply);
    ASSERT_TRUE(status.ok())
        << status.error_code() << " " << status.error_message();
    EXPECT_TRUE(IsSampleImage(image_reply));
  }
}

TEST(BadInputTest, EachIsAnsweredWithItsCodeAndTheDaemonGoesOnServing) {
  ServingDaemon identity(kIdentityModel, testutil::Engine::kReal);
  ServingDaemon two_inputs(kTwoInputModel, testutil::Engine::kReal);
  ASSERT_TRUE(identity.started() && two_inputs.started());
  const std::shared_ptr<grpc::Channel> identity_channel = identity.NewChannel();
  const std::shared_ptr<grpc::Channel> two_input_channel =
      two_inputs.NewChannel();

  const std::vector<BadInputCase> cases = Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    const BadInputCase& c = cases[i];
    SCOPED_TRACE(c.name);
    const bool to_identity = c.model == Model::kIdentity;
    ServingDaemon& daemon = to_identity ? identity : two_inputs;
    PredictReply reply;
    const grpc::Status status = PredictWithBody(
        to_identity ? identity_channel : two_input_channel, c.body, &reply);
    EXPECT_EQ(status.error_code(), c.code) << status.error_message();
    if (c.code == grpc::StatusCode::INVALID_ARGUMENT) {
      EXPECT_THAT(status.error_message(), HasSubstr(c.reason));
      EXPECT_THAT(status.error_message(), Not(HasSubstr("\n")));
    }
    if (c.code == grpc::StatusCode::CANCELLED) {
      EXPECT_EQ(status.error_message(), "");
    }
    if (c.code == grpc::StatusCode::OK) {
      PredictRequest sent;
      ASSERT_TRUE(sent.ParseFromString(c.body));
      EXPECT_TRUE(IsEcho(sent, reply));
    } else {
      EXPECT_EQ(reply.result_size(), 0) << "outputs sent with a failure";
    }
    ExpectStillServing(daemon, c.model, static_cast<uint32_t>(i));
  }
  std::printf("%zu requests tried\n", cases.size());

  // A request with no inputs at all never reaches the engine: it is
  // answered OK with no outputs, not with outputs made up for it.
  PredictReply empty_reply;
  const grpc::Status empty_status =
      ServingDaemon::Predict(identity_channel, PredictRequest(), &empty_reply);
  EXPECT_TRUE(empty_status.ok()) << empty_status.error_message();
  EXPECT_EQ(empty_reply.result_size(), 0);

  ExpectStillServing(identity, Model::kIdentity, 1000);
  ExpectStillServing(two_inputs, Model::kTwoInputs, 1000);
  PrintPeakRss("identity", identity);
  PrintPeakRss("two-input", two_inputs);
  for (ServingDaemon* daemon : {&identity, &two_inputs}) {
    ASSERT_TRUE(daemon->process().SendSignal(SIGTERM));
    EXPECT_TRUE(daemon->process().ExitsWithZero());
  }
}

// Half a gigabyte in one request, through a transport that accepts up to
// 2 GiB. Normal builds only (this directory is built with the engine, never
// under a sanitizer), and run alone by ctest (RUN_SERIAL): the daemon holds
// the request, its parsed copy and the reply at once, about 2 GiB, and the
// client as much again.
TEST(BadInputTest, LargePayload_HalfGigabyteTensorIsRefusedThenEchoed) {
  constexpr int64_t kElements = int64_t{128} << 20;  // 512 MiB of float32
  constexpr size_t kBytes = kElements * sizeof(float);
  constexpr int64_t kNeededKb = int64_t{6} << 20;
  if (MeminfoField("MemAvailable") < kNeededKb) {
    GTEST_SKIP() << "needs " << KilobytesText(kNeededKb)
                 << " of available memory, the machine has "
                 << KilobytesText(MeminfoField("MemAvailable"));
  }
  ServingDaemon daemon(kIdentityModel, testutil::Engine::kReal);
  ASSERT_TRUE(daemon.started());
  const std::shared_ptr<grpc::Channel> channel = daemon.NewChannel();

  // One byte short: refused without the bytes being copied anywhere.
  PredictRequest request;
  *request.add_data() = MakeTensor(qv_serving::QV_FLOAT32, {kElements},
                                   std::string(kBytes - 1, '\x5a'));
  PredictReply reply;
  grpc::Status status = ServingDaemon::Predict(channel, request, &reply);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_THAT(status.error_message(),
              HasSubstr("has 536870911 bytes, expected 536870912"));
  EXPECT_EQ(reply.result_size(), 0);
  ExpectStillServing(daemon, Model::kIdentity, 1);

  // The right count: the whole of it comes back unchanged.
  std::string* bytes = request.mutable_data(0)->mutable_data();
  bytes->push_back('\x5a');
  (*bytes)[0] = '\x01';
  (*bytes)[kBytes - 1] = '\x7f';
  reply.Clear();
  status = ServingDaemon::Predict(channel, request, &reply);
  ASSERT_TRUE(status.ok()) << status.error_code() << " "
                           << status.error_message();
  EXPECT_TRUE(IsEcho(request, reply));
  reply.Clear();
  ExpectStillServing(daemon, Model::kIdentity, 2);

  PrintPeakRss("large-payload", daemon);
  ASSERT_TRUE(daemon.process().SendSignal(SIGTERM));
  EXPECT_TRUE(daemon.process().ExitsWithZero());
}

}  // namespace
}  // namespace reliability
}  // namespace quarvel
