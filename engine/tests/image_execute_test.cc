// Running models on image batches: decoding every supported image kind,
// placing batches among tensor inputs, and refusing what cannot or must not
// be decoded.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "qv_inference.h"
#include "script_models.h"
#include "session_fixture.h"
#include "test_images.h"

namespace quarvel {
namespace inference {
namespace test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Hands its input straight back, so output 0 holds the pixels as the model received them and a
// test can compare them with the source image.
constexpr char kOneInputSource[] =
    "def forward(self, images):\n    return images\n";
// Returns both inputs in order, so output i is what input i received. The tests of placement rely
// on this to tell which batch or tensor went where.
constexpr char kTwoInputSource[] =
    "def forward(self, a, b):\n    return a, b\n";

// Base of the tests that run models on images. Each test builds encoded images, passes them
// through Run to a small script model, and checks either the echoed outputs or the refusal in the
// status.
class EngineImageTest : public SessionFixture {
 protected:
  // Limits are read when the session opens, so tests that change them set
  // the variables first and open the session after (Run opens it when they
  // did not).
  void SetUp() override {}

  // Saves and loads the script, wraps the batches and tensors in request objects, and executes
  // once. A second call in the same test loads the script again as a new model but keeps the
  // session, and with it the limits read when that session opened. State kept inside a model
  // therefore does not carry from one Run to the next.
  Status Run(const std::string& source, std::vector<TestImages> batches,
             std::vector<TestTensor> tensors, TestReply* reply,
             std::string* log = nullptr) {
    // A test that sets a limit must do so before its first Run, because this line may open the
    // session. What the session writes while opening comes before the capture below and so is
    // missing from `log`.
    if (session_ == nullptr) OpenSession();
    const uint32_t id = LoadOrFail(SaveScriptModel(source));
    TestImagesRequest images(std::move(batches));
    TestRequest request(std::move(tensors));
    // The capture starts after the model is loaded, so `log` holds what is written to stderr
    // during ExecuteModel and nothing from saving or loading.
    StderrCapture capture;
    const Status status = session_->ExecuteModel(id, images, request, *reply);
    if (log != nullptr) *log = capture.Text();
    return status;
  }

  // As members these two exist before the test body runs, so limits set in the surrounding
  // environment do not reach the tests that count on the defaults. A ScopedEnv declared in a test
  // body is made later and destroyed earlier than these.
  ScopedEnv max_pixels_{"QUARVEL_MAX_IMAGE_PIXELS", std::nullopt};
  ScopedEnv max_bytes_{"QUARVEL_MAX_DECODED_BYTES", std::nullopt};
};

// PNG is lossless, so a decoded image must equal GradientRgb of the same size byte for byte.
std::string GradientPng(uint32_t width, uint32_t height) {
  return EncodePng(width, height, SPNG_COLOR_TYPE_TRUECOLOR, 8,
                   GradientRgb(width, height));
}

// Encodes the same pixels as GradientPng, but with loss, so the tests compare the result within a
// tolerance.
std::string GradientJpeg(uint32_t width, uint32_t height) {
  return EncodeJpeg(width, height, GradientRgb(width, height));
}

// One image and the pixels it must decode to. `expected_rgb` holds 4 * 2 * 3 = 24 bytes, row by
// row from the top, whatever the color type or bit depth of the encoded file.
struct DecodeCase {
  const char* name;
  std::string encoded;  // a 4x2 image
  std::vector<uint8_t> expected_rgb;
  // Zero demands equal bytes, as the PNG cases do; the JPEG cases allow 6 for color and 3 for
  // gray.
  int tolerance;  // per channel; JPEG is lossy
};

// Names the case in a failure message instead of its bytes.
void PrintTo(const DecodeCase& c, std::ostream* out) { *out << c.name; }

// Runs its test once for each DecodeCase in the instantiation below.
class EngineImageDecodeTest : public EngineImageTest,
                              public ::testing::WithParamInterface<DecodeCase> {
};

// Sends the image alone in a batch for input 0 of the echoing model, so the output bytes are the
// decoder's result.
TEST_P(EngineImageDecodeTest, GivesEightBitRgb) {
  const DecodeCase& c = GetParam();
  TestReply reply;
  const Status status =
      Run(kOneInputSource, {TestImages(0, {c.encoded})}, {}, &reply);
  // Stops the test on failure, since the lines below read outputs[0], which a refused call would
  // not have filled.
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_EQ(reply.outputs[0].data_type(), kTypeUint8);
  // The order is images, height, width, channels: one image 4 wide and 2 high gives {1, 2, 4, 3}.
  // Height comes before width, the reverse of the argument order in the encoding helpers.
  EXPECT_THAT(reply.outputs[0].shape(), ElementsAreArray({1, 2, 4, 3}));
  const std::vector<uint8_t> rgb = reply.outputs[0].Bytes();
  // Must stop the test on a mismatch, because the loop runs to rgb.size() and indexes expected_rgb
  // with the same i.
  ASSERT_EQ(rgb.size(), c.expected_rgb.size());
  for (size_t i = 0; i < rgb.size(); ++i) {
    EXPECT_NEAR(rgb[i], c.expected_rgb[i], c.tolerance) << "byte " << i;
  }
}

// 4x2 images; gray levels g give the pixels (g, g, g).
const std::vector<uint8_t> kGrays = {0, 40, 80, 120, 160, 200, 240, 255};

// Repeats each level three times, so the 8 levels become 24 bytes; 40 becomes 40, 40, 40.
std::vector<uint8_t> GraysAsRgb() {
  std::vector<uint8_t> rgb;
  for (uint8_t g : kGrays) rgb.insert(rgb.end(), {g, g, g});
  return rgb;
}

// Adds one sample after each pixel, which turns RGB into RGBA or gray into gray with alpha. With
// one channel and extra 200, {0, 40} becomes {0, 200, 40, 200}. The size of `pixels` must be a
// multiple of `channels`, or the last range would run past the end.
std::vector<uint8_t> WithExtraSample(const std::vector<uint8_t>& pixels,
                                     size_t channels, uint8_t extra) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < pixels.size(); i += channels) {
    out.insert(out.end(), pixels.begin() + i, pixels.begin() + i + channels);
    out.push_back(extra);
  }
  return out;
}

// Each 8-bit sample s as the 16-bit sample s * 257, big-endian.
std::vector<uint8_t> Widened(const std::vector<uint8_t>& samples) {
  // s * 257 is s * 256 + s, so both bytes equal s and byte order makes no difference: 40 becomes
  // 0x28 0x28, which is 10280. Reducing such a sample to 8 bits gives s back exactly, so the
  // 16-bit cases can ask for zero tolerance.
  std::vector<uint8_t> out;
  for (uint8_t s : samples) out.insert(out.end(), {s, s});
  return out;
}

// The alpha cases expect the color samples unchanged beside alpha 7 or 200, so alpha must be
// dropped and not blended in. In the one-bit case a row of 4 pixels uses the high four bits of its
// byte: 0xA0 gives 1010 and 0x50 gives 0101. In the palette case each index picks three bytes, so
// index 1 gives 40, 50, 60.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineImageDecodeTest,
    ::testing::Values(
        DecodeCase{"RgbPng", GradientPng(4, 2), GradientRgb(4, 2), 0},
        DecodeCase{"Rgb16Png",
                   EncodePng(4, 2, SPNG_COLOR_TYPE_TRUECOLOR, 16,
                             Widened(GradientRgb(4, 2))),
                   GradientRgb(4, 2), 0},
        DecodeCase{"RgbaPng",
                   EncodePng(4, 2, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA, 8,
                             WithExtraSample(GradientRgb(4, 2), 3, 7)),
                   GradientRgb(4, 2), 0},
        DecodeCase{"GrayPng",
                   EncodePng(4, 2, SPNG_COLOR_TYPE_GRAYSCALE, 8, kGrays),
                   GraysAsRgb(), 0},
        DecodeCase{
            "Gray16Png",
            EncodePng(4, 2, SPNG_COLOR_TYPE_GRAYSCALE, 16, Widened(kGrays)),
            GraysAsRgb(), 0},
        DecodeCase{"GrayAlphaPng",
                   EncodePng(4, 2, SPNG_COLOR_TYPE_GRAYSCALE_ALPHA, 8,
                             WithExtraSample(kGrays, 1, 200)),
                   GraysAsRgb(), 0},
        // One bit per pixel: 1010 0101 rows of black and white.
        DecodeCase{"OneBitGrayPng",
                   EncodePng(4, 2, SPNG_COLOR_TYPE_GRAYSCALE, 1, {0xA0, 0x50}),
                   {255, 255, 255, 0,   0,   0,   255, 255, 255, 0,   0,   0,
                    0,   0,   0,   255, 255, 255, 0,   0,   0,   255, 255, 255},
                   0},
        DecodeCase{"PalettePng",
                   EncodePng(4, 2, SPNG_COLOR_TYPE_INDEXED, 8,
                             {0, 1, 2, 0, 2, 1, 0, 1},
                             {10, 20, 30, 40, 50, 60, 70, 80, 90}),
                   {10, 20, 30, 40, 50, 60, 70, 80, 90, 10, 20, 30,
                    70, 80, 90, 40, 50, 60, 10, 20, 30, 40, 50, 60},
                   0},
        DecodeCase{"RgbJpeg", GradientJpeg(4, 2), GradientRgb(4, 2), 6},
        DecodeCase{"GrayJpeg", EncodeJpeg(4, 2, GraysAsRgb(), true),
                   GraysAsRgb(), 3}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) {
      // Becomes part of the test's name, so it must be unique within the suite and made of
      // letters, digits and underscores.
      return std::string(info.param.name);
    });

// Images in one batch need the same size but not the same format. Each takes 24 bytes of the
// output, with image i starting at byte i * 24.
TEST_F(EngineImageTest, BatchesMixFormatsAndStackInOrder) {
  const std::vector<uint8_t> gray_rgb = GraysAsRgb();
  TestReply reply;
  const Status status = Run(
      kOneInputSource,
      {TestImages(0, {GradientPng(4, 2), GradientJpeg(4, 2),
                      EncodePng(4, 2, SPNG_COLOR_TYPE_GRAYSCALE, 8, kGrays)})},
      {}, &reply);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_THAT(reply.outputs[0].shape(), ElementsAreArray({3, 2, 4, 3}));
  const std::vector<uint8_t> rgb = reply.outputs[0].Bytes();
  // Guards the fixed offsets below, which reach up to byte 72.
  ASSERT_EQ(rgb.size(), 3u * 24u);
  const std::vector<uint8_t> gradient = GradientRgb(4, 2);
  EXPECT_EQ(std::vector<uint8_t>(rgb.begin(), rgb.begin() + 24), gradient);
  for (size_t i = 0; i < 24; ++i) {
    // Bytes 24 to 47 are the JPEG; its neighbours on both sides are PNGs and must match exactly.
    EXPECT_NEAR(rgb[24 + i], gradient[i], 6) << "jpeg byte " << i;
  }
  EXPECT_EQ(std::vector<uint8_t>(rgb.begin() + 48, rgb.end()), gray_rgb);
}

TEST_F(EngineImageTest, BatchesTakeTheirInputsAndTensorsFillTheRest) {
  // Differs from the image batch in type and shape, so a swap of the two inputs could not pass
  // unnoticed.
  const TestTensor tensor = TestTensor::Of<float>(kTypeFloat32, {2}, {1, 2});
  // Tries the batch at either input; the single tensor must then fill the one left over, both
  // after the batch and before it.
  for (uint32_t image_input : {0u, 1u}) {
    SCOPED_TRACE(image_input);
    TestReply reply;
    const Status status =
        Run(kTwoInputSource, {TestImages(image_input, {GradientPng(4, 2)})},
            {tensor}, &reply);
    ASSERT_TRUE(status.ok()) << status.message();
    ASSERT_EQ(reply.size(), 2u);
    const TestTensor& images = reply.outputs[image_input];
    // 1 - image_input is the other of the two positions: 0 gives 1 and 1 gives 0.
    const TestTensor& other = reply.outputs[1 - image_input];
    EXPECT_THAT(images.shape(), ElementsAreArray({1, 2, 4, 3}));
    EXPECT_EQ(images.Bytes(), GradientRgb(4, 2));
    EXPECT_EQ(other.Values<float>(), (std::vector<float>{1, 2}));
  }
}

// The batches are listed in the reverse order of their inputs and differ in image count and width.
// Filling inputs in list order would therefore give output 0 the shape {1, 2, 4, 3} instead of {2,
// 2, 2, 3}.
TEST_F(EngineImageTest, TwoBatchesFeedTheInputsTheyName) {
  TestReply reply;
  const Status status =
      Run(kTwoInputSource,
          {TestImages(1, {GradientPng(4, 2)}),
           TestImages(0, {GradientPng(2, 2), GradientPng(2, 2)})},
          {}, &reply);
  ASSERT_TRUE(status.ok()) << status.message();
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_THAT(reply.outputs[0].shape(), ElementsAreArray({2, 2, 2, 3}));
  EXPECT_THAT(reply.outputs[1].shape(), ElementsAreArray({1, 2, 4, 3}));
}

// Decoded pixels live only as long as the call: a model that keeps them
// for the next call must still see the first image there, not the bytes
// the second decode put in their place.
TEST_F(EngineImageTest, KeptPixelsOutliveTheirCall) {
  // Run is not used here: it would load a fresh model for each call, and `self.last` has to
  // survive from the first call to the second.
  OpenSession();
  const std::string model = SaveScriptModel(
      "def forward(self, images):\n"
      "    previous = self.last\n"
      "    self.last = images\n"
      "    return previous\n",
      {"last"});
  uint32_t id = 0;
  ASSERT_TRUE(session_->LoadModelFromFile(model, id).ok());
  // Inverting keeps the size, so both images decode to 24 bytes, and it changes each of them: 255
  // is odd, so no sample equals 255 minus itself. Overwritten pixels would show at once.
  std::vector<uint8_t> inverted = GradientRgb(4, 2);
  for (uint8_t& sample : inverted) sample = static_cast<uint8_t>(255 - sample);
  const std::string second_png =
      EncodePng(4, 2, SPNG_COLOR_TYPE_TRUECOLOR, 8, inverted);
  TestReply reply;
  for (const std::string& png : {GradientPng(4, 2), second_png}) {
    // Drops the first call's output, so that the checks after the loop see what the second call
    // returned.
    reply.clear();
    // Lives for one pass of the loop, so the first request is gone by the time the second image is
    // decoded.
    TestImagesRequest images({TestImages(0, {png})});
    ASSERT_TRUE(session_->ExecuteModel(id, images, TestRequest(), reply).ok());
  }
  ASSERT_EQ(reply.size(), 1u);
  EXPECT_THAT(reply.outputs[0].shape(), ElementsAreArray({1, 2, 4, 3}));
  // The second call returns what the first one stored, so the expected pixels are the first
  // image's and not the inverted ones.
  EXPECT_EQ(reply.outputs[0].Bytes(), GradientRgb(4, 2));
}

// The fixed seed gives the same bytes on every run, so a case cannot by chance start with an image
// signature on one run and not on another.
std::string RandomBytes(size_t size) {
  std::mt19937 random(11);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

// The PNG with one byte of its first IDAT chunk's data flipped, so that its
// CRC no longer matches.
std::string CorruptIdat(std::string png) {
  // `idat` is where the chunk's four type letters start, so idat + 4 is its first data byte.
  // Adding 6 also skips the two-byte zlib header and lands in the compressed data. The PNG must
  // contain an IDAT chunk.
  const size_t idat = png.find("IDAT");
  png[idat + 6] = static_cast<char>(png[idat + 6] ^ 0x01);
  return png;
}

// A request that must be refused. Each of `fragments` has to appear somewhere in the status
// message, in any order.
struct ImageRefusalCase {
  const char* name;
  const char* source;
  std::vector<TestImages> batches;
  std::vector<std::string> fragments;
};

// Names the case in a failure message instead of its bytes.
void PrintTo(const ImageRefusalCase& c, std::ostream* out) { *out << c.name; }

class EngineImageRefusalTest
    : public EngineImageTest,
      public ::testing::WithParamInterface<ImageRefusalCase> {};

// The common rule for refusals: the code is INVALID_INPUTS, the message is a single line that says
// what was wrong, the reply stays empty, and no error is logged during the call.
TEST_P(EngineImageRefusalTest, AnswersInvalidInputsNamingTheImage) {
  const ImageRefusalCase& c = GetParam();
  TestReply reply;
  std::string log;
  const Status status = Run(c.source, c.batches, {}, &reply, &log);
  EXPECT_EQ(status.code(), INVALID_INPUTS) << status.message();
  for (const std::string& fragment : c.fragments) {
    EXPECT_THAT(status.message(), HasSubstr(fragment));
  }
  EXPECT_THAT(status.message(), Not(HasSubstr("\n")));
  EXPECT_EQ(reply.size(), 0u);
  EXPECT_THAT(ErrorLines(log), IsEmpty());
}

// Both are 16x16, so they can share a batch and a case fails for the reason it names and not for a
// size mismatch.
const std::string kPng = GradientPng(16, 16);
const std::string kJpeg = GradientJpeg(16, 16);

// The cases fall into groups: bytes that do not decode, images or batches that do not fit
// together, batches that do not match the model's inputs, and headers over the pixel limit. Images
// are counted from 0 within their batch and batches from 0 within the request, so "image 0 of
// batch 1" is the first image of the second batch.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineImageRefusalTest,
    ::testing::Values(
        ImageRefusalCase{"EmptyImage",
                         kOneInputSource,
                         {TestImages(0, {""})},
                         {"image 0 of batch 0", "empty"}},
        ImageRefusalCase{"RandomBytes",
                         kOneInputSource,
                         {TestImages(0, {RandomBytes(600)})},
                         {"image 0 of batch 0", "not a JPEG or PNG image"}},
        ImageRefusalCase{"PngSignatureOnly",
                         kOneInputSource,
                         {TestImages(0, {kPng.substr(0, 8)})},
                         {"image 0 of batch 0", "undecodable PNG"}},
        ImageRefusalCase{"TruncatedPng",
                         kOneInputSource,
                         {TestImages(0, {kPng.substr(0, kPng.size() / 2)})},
                         {"image 0 of batch 0", "undecodable PNG"}},
        ImageRefusalCase{"PngWithBadIdatCrc",
                         kOneInputSource,
                         {TestImages(0, {CorruptIdat(kPng)})},
                         {"image 0 of batch 0", "undecodable PNG"}},
        ImageRefusalCase{"PngWithBadIhdrCrc",
                         kOneInputSource,
                         {TestImages(0, {[] {
                                       std::string png = kPng;
                                       // The width is big-endian in bytes 16 to 19, after the
                                       // 8-byte signature and the chunk's length and type of 4
                                       // bytes each. Byte 19 is its lowest, so this turns 16 into
                                       // 20.
                                       png[19] =
                                           20;  // width 20, CRC left as it was
                                       return png;
                                     }()})},
                         {"image 0 of batch 0", "undecodable PNG"}},
        ImageRefusalCase{"PngDeclaringMoreThanItHolds",
                         kOneInputSource,
                         {TestImages(0, {PatchPngSize(kPng, 64, 64)})},
                         {"image 0 of batch 0", "undecodable PNG"}},
        ImageRefusalCase{"JpegMarkerOnly",
                         kOneInputSource,
                         {TestImages(0, {kJpeg.substr(0, 3)})},
                         {"image 0 of batch 0", "undecodable JPEG"}},
        ImageRefusalCase{
            "TruncatedJpeg",
            kOneInputSource,
            {TestImages(0, {kJpeg.substr(0, kJpeg.size() * 2 / 3)})},
            {"image 0 of batch 0", "undecodable JPEG"}},
        ImageRefusalCase{"JpegDeclaringMoreThanItHolds",
                         kOneInputSource,
                         {TestImages(0, {PatchJpegSize(kJpeg, 64, 64)})},
                         {"image 0 of batch 0", "undecodable JPEG"}},
        ImageRefusalCase{"LaterImageBad",
                         kOneInputSource,
                         {TestImages(0, {kPng, kJpeg, RandomBytes(50)})},
                         {"image 2 of batch 0", "not a JPEG or PNG"}},
        ImageRefusalCase{"LaterBatchBad",
                         kTwoInputSource,
                         {TestImages(0, {kPng}), TestImages(1, {""})},
                         {"image 0 of batch 1", "empty"}},
        ImageRefusalCase{"SizesDifferInABatch",
                         kOneInputSource,
                         {TestImages(0, {kPng, GradientPng(16, 8)})},
                         {"image 1 of batch 0", "16x8",
                          "image 0 of the batch "
                          "is 16x16"}},
        ImageRefusalCase{"EmptyBatch",
                         kOneInputSource,
                         {TestImages(0, {})},
                         {"batch 0 has no images"}},
        ImageRefusalCase{"InputIndexOutOfRange",
                         kOneInputSource,
                         {TestImages(1, {kPng})},
                         {"batch 0 names input 1", "takes 1 input"}},
        ImageRefusalCase{
            "InputIndexFarOutOfRange",
            kTwoInputSource,
            {TestImages(0, {kPng}), TestImages(4294967295u, {kPng})},
            {"batch 1 names input 4294967295"}},
        ImageRefusalCase{"InputNamedTwice",
                         kTwoInputSource,
                         {TestImages(1, {kPng}), TestImages(1, {kPng})},
                         {"batches 0 and 1 both name input 1"}},
        ImageRefusalCase{
            "TooManyInputs",
            kOneInputSource,
            {TestImages(0, {kPng}), TestImages(1, {kPng})},
            {"the model takes 1 input", "0 tensors and 2 image batches"}},
        ImageRefusalCase{
            "TooFewInputs",
            kTwoInputSource,
            {TestImages(0, {kPng})},
            {"the model takes 2 inputs", "0 tensors and 1 image batch"}},
        // Headers declaring 20000x20000 over a few hundred bytes: refused
        // from the header, before a pixel buffer exists.
        ImageRefusalCase{
            "OversizedPngHeader",
            kOneInputSource,
            {TestImages(0, {kPng, PatchPngSize(kPng, 20000, 20000)})},
            {"image 1 of batch 0", "declares 20000x20000", "400000000 pixels",
             "limit of 33554432 pixels", "QUARVEL_MAX_IMAGE_PIXELS"}},
        ImageRefusalCase{"OversizedJpegHeader",
                         kOneInputSource,
                         {TestImages(0, {PatchJpegSize(kJpeg, 20000, 20000)})},
                         {"image 0 of batch 0", "declares 20000x20000",
                          "400000000 pixels", "QUARVEL_MAX_IMAGE_PIXELS"}}),
    [](const ::testing::TestParamInfo<ImageRefusalCase>& info) {
      return std::string(info.param.name);
    });

// Supports the oversized JPEG cases: a file of under 1000 bytes declares 400000000 pixels, so its
// length gives no hint of the memory that decoding would take.
TEST(EngineImageFixtureTest, OversizedJpegIsSmall) {
  EXPECT_LT(PatchJpegSize(kJpeg, 20000, 20000).size(), 1000u);
}

// 10x10 is exactly 100 pixels and passes; 11x10 is 110 and is refused.
TEST_F(EngineImageTest, PixelLimitIsInclusive) {
  ScopedEnv limit("QUARVEL_MAX_IMAGE_PIXELS", "100");
  OpenSession();
  TestReply reply;
  EXPECT_TRUE(
      Run(kOneInputSource, {TestImages(0, {GradientPng(10, 10)})}, {}, &reply)
          .ok());
  TestReply refused;
  const Status status = Run(
      kOneInputSource, {TestImages(0, {GradientPng(11, 10)})}, {}, &refused);
  EXPECT_EQ(status.code(), INVALID_INPUTS);
  EXPECT_THAT(status.message(), HasSubstr("110 pixels, over the limit of 100"));
}

TEST_F(EngineImageTest, DecodedByteLimitCoversTheWholeRequest) {
  // One 16x16 image decodes to 768 bytes.
  ScopedEnv limit("QUARVEL_MAX_DECODED_BYTES", "1536");
  OpenSession();
  TestReply reply;
  // 768 bytes for the PNG and 768 for the JPEG make exactly 1536, so reaching the limit is
  // allowed. Decoded size is what counts, not the format or the encoded length.
  EXPECT_TRUE(Run(kTwoInputSource,
                  {TestImages(0, {kPng}), TestImages(1, {kJpeg})}, {}, &reply)
                  .ok());

  TestReply refused;
  // Three images need 2304 bytes, so this batch is over the limit by itself and the message gives
  // its image count and size.
  Status status =
      Run(kOneInputSource, {TestImages(0, {kPng, kPng, kJpeg})}, {}, &refused);
  EXPECT_EQ(status.code(), INVALID_INPUTS);
  EXPECT_THAT(status.message(), HasSubstr("batch 0 of 3 images of 16x16"));
  EXPECT_THAT(status.message(), HasSubstr("QUARVEL_MAX_DECODED_BYTES"));

  // The batches draw on one allowance in turn: batch 0 uses 2 * 768 = 1536 and leaves 0, so batch
  // 1 is the one refused although its 768 bytes would fit alone.
  status =
      Run(kTwoInputSource,
          {TestImages(0, {kPng, kPng}), TestImages(1, {kJpeg})}, {}, &refused);
  EXPECT_EQ(status.code(), INVALID_INPUTS);
  EXPECT_THAT(status.message(),
              HasSubstr("batch 1 of 1 image of 16x16 decodes to more than "
                        "the 0 bytes left of the limit of 1536"));
}

// With the pixel limit lifted, the request's byte limit still refuses the
// 1.2 GB that the 20000x20000 header declares, before decoding.
TEST_F(EngineImageTest, OversizedHeaderMeetsTheByteLimitWhenPixelsAllowIt) {
  // 400000000 pixels are under this limit, but at 3 bytes each they need 1200000000 bytes, more
  // than the 1073741824 allowed when the byte limit's variable is not set.
  ScopedEnv limit("QUARVEL_MAX_IMAGE_PIXELS", "1000000000000");
  OpenSession();
  TestReply reply;
  const Status status =
      Run(kOneInputSource,
          {TestImages(0, {PatchJpegSize(kJpeg, 20000, 20000)})}, {}, &reply);
  EXPECT_EQ(status.code(), INVALID_INPUTS);
  EXPECT_THAT(status.message(),
              HasSubstr("limit of 1073741824 decoded bytes per request"));
}

TEST_F(EngineImageTest, MalformedLimitIsLoggedAndTheDefaultKept) {
  ScopedEnv limit("QUARVEL_MAX_IMAGE_PIXELS", "lots");
  // Has to start before OpenSession, because the complaint about the value is written while the
  // session opens. The capture inside Run would come too late.
  StderrCapture capture;
  OpenSession();
  const std::vector<std::string> errors = ErrorLines(capture.Text());
  // Exactly one line is expected, so the other limit, which has no value here, must not be
  // reported. The check also protects errors[0].
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("QUARVEL_MAX_IMAGE_PIXELS=\"lots\""));
  TestReply reply;
  const Status status =
      Run(kOneInputSource, {TestImages(0, {PatchPngSize(kPng, 20000, 20000)})},
          {}, &reply);
  // The number in the message is the evidence that the default is in force, and not zero or no
  // limit at all.
  EXPECT_THAT(status.message(), HasSubstr("limit of 33554432 pixels"));
}

}  // namespace
}  // namespace test
}  // namespace inference
}  // namespace quarvel
