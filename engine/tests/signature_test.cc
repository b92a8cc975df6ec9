// Signed models: signatures refused at load, requests refused with the
// signature's names, outputs checked after the run, warm-up before the load
// returns; signature entries that lie about their size or inflate to
// gigabytes; and the load-time checks of models without a signature.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spng.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "model_archives.h"
#include "qv_inference.h"
#include "script_models.h"
#include "session_fixture.h"
#include "test_images.h"

namespace quarvel {
namespace inference {
namespace test {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;

// Returns its input untouched, so the output's type and shape are whatever the request sent. In
// the tests that use it, the signature or the archive entry decides the outcome, not the model's
// own work.
constexpr char kIdentitySource[] = "def forward(self, x):\n    return x\n";
// Agrees with the identity model for a one-dimensional float input of any length. The -1 also sets
// the default warm-up shape: with no warmup_shapes member, the engine takes it as 1 and runs on
// [1].
constexpr char kFloatIdentitySignature[] = R"({"format_version": 1,
  "inputs": [{"name": "x", "type": "QV_FLOAT32", "shape": [-1]}],
  "outputs": [{"name": "y", "type": "QV_FLOAT32", "shape": [-1]}]})";

class EngineSignatureTest : public SessionFixture {
 protected:
  // Loads `path`, keeping what the engine logged.
  Status Load(const std::string& path, uint32_t* id, std::string* log) {
    // Must be in place before the load starts, since the load itself writes the lines that the
    // tests look for. Text() is read while the capture still exists and before the status goes
    // back to the caller.
    StderrCapture capture;
    // `id` is dereferenced here without a check, so callers pass the address of a real variable.
    const Status status = session_->LoadModelFromFile(path, *id);
    *log = capture.Text();
    return status;
  }
};

struct LoadRefusalCase {
  // Becomes the last part of the test's name through the lambda at the end of the table, so it has
  // to be unique there and made of letters, digits and underscores.
  const char* name;
  // Body of the model's TorchScript class. A parameter without an annotation counts as a Tensor,
  // and the return type is inferred unless it is written out, which is what the rows on return
  // types depend on.
  const char* source;
  // Owned, because SignatureWith and the nested-bracket row build their text at run time; the
  // pointers beside it refer to literals, which live as long as the program.
  std::string signature;  // empty: none
  const char* expected;   // a part of the message
};

class EngineLoadRefusalTest
    : public EngineSignatureTest,
      public ::testing::WithParamInterface<LoadRefusalCase> {};

// Each refusal names the file and says what is wrong, in one line, and is
// logged as an error.
TEST_P(EngineLoadRefusalTest, RefusesTheModelSayingWhy) {
  const LoadRefusalCase& c = GetParam();
  // The path is kept because the expected message is built from it below; a refusal that named
  // another file would fail the test.
  const std::string path = SaveSignedModel(c.source, c.signature);
  uint32_t id = 0;
  std::string log;
  const Status status = Load(path, &id, &log);
  // FAILED, as opposed to the INVALID_INPUTS that a request gets when its tensors do not fit: at
  // load there is no client input to blame.
  EXPECT_EQ(status.code(), FAILED);
  EXPECT_THAT(status.message(), HasSubstr(c.expected));
  EXPECT_THAT(status.message(), HasSubstr("cannot load model " + path + ": "));
  // The WarmupRaises row is where this matters most: a TorchScript exception normally carries a
  // traceback of several lines, and just its last part may reach the message.
  EXPECT_EQ(status.message().find('\n'), std::string::npos);
  EXPECT_THAT(log, HasSubstr(" ERROR ")) << log;
  // The caller and the log must get the same text, so the whole message is looked for, not just
  // the part named in the table.
  EXPECT_THAT(log, HasSubstr(status.message()));
}

// A signature with one float input `x` and one output, with `extra` (JSON
// members, each followed by a comma) in front.
std::string SignatureWith(const std::string& extra,
                          const std::string& input_type = "QV_FLOAT32",
                          const std::string& input_shape = "[-1]") {
  // Plain concatenation with no escaping. `extra` comes first so that its trailing comma separates
  // it from format_version: "warmup_shapes": [[3]], gives {"warmup_shapes":
  // [[3]],"format_version": 1, and so on. `input_type` lands inside quotes, but `input_shape` is
  // pasted as raw JSON, so malformed dims such as 1.5 or 18446744073709551615 reach the engine's
  // parser unchanged.
  return "{" + extra +
         R"("format_version": 1, "inputs": [{"name": "x", "type": ")" +
         input_type + R"(", "shape": )" + input_shape +
         R"(}], "outputs": [{"name": "y", "type": "QV_FLOAT32", "shape": [-1]}]})";
}

// "[1, 1, ...]" of `rank` dims.
std::string OnesShape(int rank) {
  // The first dim is written before the loop, which then adds rank - 1 more: a rank of 3 gives
  // "[1, 1, 1]". A rank below 1 still gives "[1]".
  std::string shape = "[1";
  for (int i = 1; i < rank; ++i) shape += ", 1";
  return shape + "]";
}

// Some rows depend on exact figures. BadJson is cut off after 33 characters, so the parser reports
// column 34. DimBeyondInt64 is 2^64 - 1, which fits an unsigned 64-bit integer but not a signed
// one. TooManyDims asks for 41 dims against a limit of 32. WarmupTooLarge needs 1000000000 floats
// of 4 bytes, about 3815 MiB against the 1024 MiB allowed. The two rows that call x.long() differ
// in where the warm-up shape comes from: [2] is written in the signature, [1] is derived from the
// -1.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineLoadRefusalTest,
    ::testing::Values(
        LoadRefusalCase{"BadJson", kIdentitySource,
                        R"({"format_version": 1, "inputs": [)",
                        "is refused: it is not valid JSON: parse error at "
                        "line 1, column 34"},
        LoadRefusalCase{"NotAnObject", kIdentitySource, "[1, 2]",
                        "it is a list, expected an object"},
        LoadRefusalCase{"NewerFormat", kIdentitySource,
                        R"({"format_version": 2, "inputs": [], "outputs": []})",
                        "format_version is 2, but this engine reads "
                        "format_version 1 only"},
        LoadRefusalCase{"NoVersion", kIdentitySource,
                        R"({"inputs": [], "outputs": []})",
                        "it has no \"format_version\""},
        LoadRefusalCase{"UnknownKey", kIdentitySource,
                        SignatureWith(R"("ouputs": [],)"),
                        "it has the unknown key \"ouputs\""},
        LoadRefusalCase{"UnknownType", kIdentitySource,
                        SignatureWith("", "QV_FLOAT"),
                        "inputs[0].type is \"QV_FLOAT\", which is not a type; "
                        "expected one of QV_BOOL, QV_INT8, QV_INT16, QV_INT32, "
                        "QV_INT64, QV_UINT8, QV_FLOAT16, QV_FLOAT32, "
                        "QV_FLOAT64"},
        LoadRefusalCase{"TypeWithoutTorchEquivalent", kIdentitySource,
                        SignatureWith("", "QV_UINT16"),
                        "inputs[0].type is \"QV_UINT16\", a type no model can "
                        "take or give"},
        LoadRefusalCase{"DimBelowMinusOne", kIdentitySource,
                        SignatureWith("", "QV_FLOAT32", "[2, -2]"),
                        "inputs[0].shape[1] is -2, expected a size of 0 or "
                        "more, or -1 for any size"},
        LoadRefusalCase{"FractionalDim", kIdentitySource,
                        SignatureWith("", "QV_FLOAT32", "[1.5]"),
                        "inputs[0].shape[0] is a floating-point number, "
                        "expected an integer"},
        LoadRefusalCase{
            "DimBeyondInt64", kIdentitySource,
            SignatureWith("", "QV_FLOAT32", "[18446744073709551615]"),
            "inputs[0].shape[0] is 18446744073709551615, larger "
            "than any dim can be"},
        LoadRefusalCase{"TooManyDims", kIdentitySource,
                        SignatureWith("", "QV_FLOAT32", OnesShape(41)),
                        "inputs[0].shape has 41 dims, more than the 32"},
        LoadRefusalCase{"DeepNesting", kIdentitySource,
                        std::string(100000, '[') + std::string(100000, ']'),
                        "it nests deeper than 8 levels"},
        LoadRefusalCase{"DuplicateName",
                        "def forward(self, x, y):\n    return x\n",
                        R"({"format_version": 1, "inputs": [
                          {"name": "x", "type": "QV_FLOAT32", "shape": []},
                          {"name": "x", "type": "QV_FLOAT32", "shape": []}],
                          "outputs": []})",
                        "inputs[1].name \"x\" is used twice in inputs"},
        LoadRefusalCase{"TooFewInputs",
                        "def forward(self, image, scale):\n    return image\n",
                        SignatureWith(""),
                        "lists 1 inputs, but forward takes 2 (image, scale)"},
        LoadRefusalCase{"TooManyOutputs",
                        "def forward(self, x):\n    return x, x\n",
                        SignatureWith(""),
                        "lists 1 outputs, but forward returns 2 tensors "
                        "(forward(x: Tensor) -> Tuple[Tensor, Tensor])"},
        LoadRefusalCase{"WarmupShapesPerInput", kIdentitySource,
                        SignatureWith(R"("warmup_shapes": [[1], [2]],)"),
                        "warmup_shapes is a list of 2, expected a list of 1 "
                        "shapes, one per input"},
        LoadRefusalCase{"WarmupShapeWithAnySize", kIdentitySource,
                        SignatureWith(R"("warmup_shapes": [[-1]],)"),
                        "warmup_shapes[0][0] is -1, expected a size of 0 or "
                        "more"},
        LoadRefusalCase{"WarmupShapeOutsidePattern", kIdentitySource,
                        SignatureWith(R"("warmup_shapes": [[2, 2]],)"),
                        "warmup_shapes[0] is [2, 2], which does not fit input "
                        "0 \"x\" QV_FLOAT32 [-1]"},
        LoadRefusalCase{"WarmupTooLarge", kIdentitySource,
                        SignatureWith(R"("warmup_shapes": [[1000000000]],)"),
                        "warm-up on its signature's shapes [1000000000] "
                        "failed: its zeros would take more than 1024 MiB"},
        LoadRefusalCase{"WarmupRaises",
                        "def forward(self, x):\n"
                        "    assert x.shape[0] <= 2, 'x: at most 2 values'\n"
                        "    return x\n",
                        SignatureWith(R"("warmup_shapes": [[3]],)"),
                        "warm-up on its signature's shapes [3] failed: run 1: "
                        "the model failed on these inputs: "
                        "AssertionError: x: at most 2 values"},
        LoadRefusalCase{"WarmupBreaksTheSignature",
                        "def forward(self, x):\n    return x.long()\n",
                        SignatureWith(R"("warmup_shapes": [[2]],)"),
                        "output 0 \"y\" should be QV_FLOAT32 [-1], but it gave "
                        "QV_INT64 [2]"},
        // Default shapes too: the inputs fit, the model's answer does not.
        LoadRefusalCase{"DefaultWarmupBreaksTheSignature",
                        "def forward(self, x):\n    return x.long()\n",
                        SignatureWith(""),
                        "warm-up on its default shapes [1] (each -1 taken as "
                        "1) failed: run 1: model "},
        LoadRefusalCase{"DefaultWarmupBreaksTheOutputCount",
                        "def forward(self, x) -> List[Tensor]:\n"
                        "    return [x, x]\n",
                        SignatureWith(""),
                        "broke its signature: it gave 2 outputs, but its "
                        "signature lists 1"},
        // Without a signature: returns that can never be sent.
        LoadRefusalCase{"ReturnsStr",
                        "def forward(self, x) -> str:\n    return 'done'\n", "",
                        "its forward returns str, and str is not a tensor"},
        LoadRefusalCase{"ReturnsNone", "def forward(self, x):\n    pass\n", "",
                        "its forward returns NoneType, and NoneType is not a "
                        "tensor"},
        LoadRefusalCase{"ReturnsInt", "def forward(self, x):\n    return 3\n",
                        "", "its forward returns int, and int is not a tensor"},
        LoadRefusalCase{"ReturnsNoneInATuple",
                        "def forward(self, x):\n    return x, None\n", "",
                        "its forward returns Tuple[Tensor, NoneType], and "
                        "NoneType is not a tensor"},
        LoadRefusalCase{"ReturnsIntInATuple",
                        "def forward(self, x):\n    return x, 1\n", "",
                        "its forward returns Tuple[Tensor, int], and int is "
                        "not a tensor"},
        LoadRefusalCase{"ReturnsFloatsInADict",
                        "def forward(self, x) -> Dict[str, float]:\n"
                        "    return {'a': 1.0}\n",
                        "", "and float is not a tensor"},
        LoadRefusalCase{"ReturnsOptional",
                        "def forward(self, x) -> Optional[Tensor]:\n"
                        "    return x\n",
                        "", "and Optional[Tensor] is not a tensor"}),
    [](const auto& info) { return std::string(info.param.name); });

// The inputs of the refusal table: an image batch and a tensor.
constexpr char kTwoInputSignature[] = R"({"format_version": 1,
  "inputs": [{"name": "images", "type": "QV_UINT8", "shape": [-1, 8, 8, 3]},
             {"name": "scale", "type": "QV_FLOAT32", "shape": [1]}],
  "outputs": [{"name": "sum", "type": "QV_FLOAT32", "shape": []}]})";
// Raises on every call that fits the signature, so a request that gets
// past the checks shows.
constexpr char kRaisingTwoInputSource[] =
    "def forward(self, images, scale):\n"
    "    assert scale.numel() == 0, 'the model ran'\n"
    "    return scale.sum()\n";

// One request against the two-input signature. When `batches` has entries, they supply the image
// input and `tensors` holds only what is left, so tensor 0 of the request is then input 1 of the
// model.
struct RequestRefusalCase {
  const char* name;
  std::vector<TestImages> batches;  // none: the tensor overload is used
  std::vector<TestTensor> tensors;
  const char* expected;  // the whole message
};

class EngineRequestRefusalTest
    : public EngineSignatureTest,
      public ::testing::WithParamInterface<RequestRefusalCase> {};

TEST_P(EngineRequestRefusalTest, NamesTheInputWithWhatWasExpected) {
  const RequestRefusalCase& c = GetParam();
  // This model raises even on its default warm-up shapes, [1, 8, 8, 3] and [1], because `scale`
  // then has one element. The load still succeeds, since a model that raises on default shapes is
  // only warned about. Adding warmup_shapes to the signature would turn that into a refused load
  // and break each case here.
  const uint32_t id =
      LoadOrFail(SaveSignedModel(kRaisingTwoInputSource, kTwoInputSignature));
  TestRequest request(c.tensors);
  TestReply reply;
  Status status;
  // The choice of overload is part of what is tested: the same signature check has to cover plain
  // tensors and decoded images.
  if (c.batches.empty()) {
    status = session_->ExecuteModel(id, request, reply);
  } else {
    // The image overload takes both requests: the batches for the uint8 input and the tensors for
    // the rest.
    TestImagesRequest images(c.batches);
    status = session_->ExecuteModel(id, images, request, reply);
  }
  // The code alone does not show that the check worked, because an assertion raised inside the
  // model is also reported as INVALID_INPUTS. The exact message compared next tells the two apart.
  EXPECT_EQ(status.code(), INVALID_INPUTS);
  EXPECT_EQ(status.message(), c.expected);
  // A refused request must leave the reply without outputs, so a client cannot mistake leftovers
  // for a result.
  EXPECT_THAT(reply.outputs, IsEmpty());
}

// Zero-filled tensor whose byte count agrees with its shape and type, so a refusal can only be
// about the type or the shape.
TestTensor Pixels(DataType type, std::vector<int64_t> shape) {
  // Starts at 1 so that the product works for a shape with no dims, which stands for one element.
  size_t count = 1;
  for (int64_t dim : shape) count *= static_cast<size_t>(dim);
  // Knows the element sizes of the types used in this table: 4 bytes for float32, 2 for uint16,
  // and 1 for whatever else is passed. A new row with another wide type needs its size added here.
  const size_t size = type == kTypeFloat32 ? 4 : type == kTypeUint16 ? 2 : 1;
  // For float32 and {1, 8, 8, 3} this is 192 elements of 4 bytes, 768 in all.
  return TestTensor(type, std::move(shape),
                    std::vector<uint8_t>(count * size, 0));
}

// Has the type that input 1 asks for, so a row that uses it can only clash by shape: {1} fits, {2}
// and {3} do not.
TestTensor Scale(std::vector<int64_t> shape) {
  return TestTensor::Of<float>(
      kTypeFloat32, std::move(shape),
      std::vector<float>(shape.empty() ? 1 : shape[0], 1.0f));
}

// Square 8-bit RGB image, which decodes to [side, side, 3]. A side of 8 fits the signature's fixed
// dims and a side of 4 does not.
std::string Png(uint32_t side) {
  return EncodePng(side, side, SPNG_COLOR_TYPE_TRUECOLOR, 8,
                   GradientRgb(side, side));
}

// ByteCountAfterTheSignature has the right type and shape but 2 bytes where one float needs 4, so
// it passes the signature check and is caught by the byte check behind it. ImagesOfAnotherSize
// sends two 4x4 images, hence the decoded shape [2, 4, 4, 3] in its message. TensorBesideImages
// shows the double numbering: the batch fills input 0, so the request's tensor 0 is reported as
// input 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineRequestRefusalTest,
    ::testing::Values(
        RequestRefusalCase{"WrongType",
                           {},
                           {Pixels(kTypeFloat32, {1, 8, 8, 3}), Scale({1})},
                           "input 0 \"images\" expects QV_UINT8 [-1, 8, 8, 3], "
                           "got QV_FLOAT32 [1, 8, 8, 3]"},
        RequestRefusalCase{"TypeTheEngineCannotTake",
                           {},
                           {Pixels(kTypeUint16, {1, 8, 8, 3}), Scale({1})},
                           "input 0 \"images\" expects QV_UINT8 [-1, 8, 8, 3], "
                           "got QV_UINT16 [1, 8, 8, 3]"},
        RequestRefusalCase{"WrongRank",
                           {},
                           {Pixels(kTypeUint8, {8, 8, 3}), Scale({1})},
                           "input 0 \"images\" expects QV_UINT8 [-1, 8, 8, 3], "
                           "got QV_UINT8 [8, 8, 3]"},
        RequestRefusalCase{"WrongFixedDim",
                           {},
                           {Pixels(kTypeUint8, {2, 8, 8, 4}), Scale({1})},
                           "input 0 \"images\" expects QV_UINT8 [-1, 8, 8, 3], "
                           "got QV_UINT8 [2, 8, 8, 4]"},
        RequestRefusalCase{"SecondInput",
                           {},
                           {Pixels(kTypeUint8, {2, 8, 8, 3}), Scale({2})},
                           "input 1 \"scale\" expects QV_FLOAT32 [1], got "
                           "QV_FLOAT32 [2]"},
        RequestRefusalCase{"ByteCountAfterTheSignature",
                           {},
                           {Pixels(kTypeUint8, {2, 8, 8, 3}),
                            TestTensor(kTypeFloat32, {1}, {0, 0})},
                           "input 1 \"scale\" has 2 bytes, expected 4 for "
                           "shape [1] of float32"},
        RequestRefusalCase{"ImagesOfAnotherSize",
                           {TestImages(0, {Png(4), Png(4)})},
                           {Scale({1})},
                           "input 0 \"images\" expects QV_UINT8 [-1, 8, 8, 3], "
                           "got image batch 0, which decodes to QV_UINT8 "
                           "[2, 4, 4, 3]"},
        RequestRefusalCase{"TensorBesideImages",
                           {TestImages(0, {Png(8)})},
                           {Scale({3})},
                           "input 1 \"scale\" (tensor 0 of the request) "
                           "expects QV_FLOAT32 [1], got QV_FLOAT32 [3]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Requests that fit get past the checks to the model.
TEST_F(EngineSignatureTest, FittingInputsReachTheModel) {
  // Same model and signature as the refusal table, so this is its control: it shows that a request
  // which fits does run the model, and that the refusals there came earlier.
  const uint32_t id =
      LoadOrFail(SaveSignedModel(kRaisingTwoInputSource, kTwoInputSignature));
  // One 8x8 image makes a batch of [1, 8, 8, 3]; the leading -1 accepts any batch size.
  TestImagesRequest images({TestImages(0, {Png(8)})});
  TestRequest request({Scale({1})});
  TestReply reply;
  const Status status = session_->ExecuteModel(id, images, request, reply);
  // The same code as a refusal by the signature, so it is the model's own assertion text that
  // proves the call got through.
  EXPECT_EQ(status.code(), INVALID_INPUTS);
  EXPECT_THAT(status.message(), HasSubstr("the model ran"));
}

// The signature promises [2]; the model gives what it was sent, which fits
// on the warm-up shape [2] and breaks the promise on other inputs.
TEST_F(EngineSignatureTest, OutputsThatBreakTheSignatureFail) {
  const std::string signature = R"({"format_version": 1,
    "warmup_shapes": [[2]],
    "inputs": [{"name": "x", "type": "QV_FLOAT32", "shape": [-1]}],
    "outputs": [{"name": "y", "type": "QV_FLOAT32", "shape": [2]}]})";
  uint32_t id = 0;
  std::string log;
  const std::string path = SaveSignedModel(kIdentitySource, signature);
  // The load has to succeed although the signature is wrong in general: warm-up sends [2], the
  // identity model gives [2] back, and that matches the promised output.
  ASSERT_TRUE(Load(path, &id, &log).ok());

  TestReply fitting;
  TestRequest two({TestTensor::Of<float>(kTypeFloat32, {2}, {1, 2})});
  ASSERT_TRUE(session_->ExecuteModel(id, two, fitting).ok());
  // Shows that the output check lets a matching answer through with its values intact, before the
  // mismatch is tried.
  EXPECT_EQ(fitting.outputs[0].Values<float>(), std::vector<float>({1, 2}));

  TestReply broken;
  // Three values fit the input's [-1], so the request passes the input check and the mismatch can
  // only show after the model has run.
  TestRequest three({TestTensor::Of<float>(kTypeFloat32, {3}, {1, 2, 3})});
  // Starts after the load and the fitting call, so the count of error lines below covers the
  // failing call alone.
  StderrCapture capture;
  const Status status = session_->ExecuteModel(id, three, broken);
  // FAILED rather than INVALID_INPUTS: the inputs kept to the signature, so the fault lies with
  // the model and not the client.
  EXPECT_EQ(status.code(), FAILED);
  // The model did produce a tensor here, but none of it may reach the client once the check has
  // failed.
  EXPECT_THAT(broken.outputs, IsEmpty());
  const std::vector<std::string> errors = ErrorLines(capture.Text());
  // Stops the test if the count is wrong, since errors[0] is read next.
  ASSERT_THAT(errors, SizeIs(1));
  EXPECT_THAT(errors[0], HasSubstr("model " + path +
                                   " broke its signature: output 0 \"y\" "
                                   "should be QV_FLOAT32 [2], but it gave "
                                   "QV_FLOAT32 [3]"));
}

TEST_F(EngineSignatureTest, AnOutputCountThatBreaksTheSignatureFails) {
  // A list's length is not in the return type, so only a call can tell.
  const std::string path = SaveSignedModel(
      "def forward(self, x) -> List[Tensor]:\n"
      "    return [x for _ in range(int(x.shape[0]))]\n",
      kFloatIdentitySignature);
  // Loads because the default warm-up shape is [1]: the list then has one tensor, just as the
  // signature says. The request below sends two values and gets a list of two.
  const uint32_t id = LoadOrFail(path);
  TestReply reply;
  TestRequest request({TestTensor::Of<float>(kTypeFloat32, {2}, {1, 2})});
  // Created after the load, so the text searched below comes from the failing call and not from
  // warm-up.
  StderrCapture capture;
  EXPECT_EQ(session_->ExecuteModel(id, request, reply).code(), FAILED);
  EXPECT_THAT(capture.Text(),
              HasSubstr("model " + path +
                        " broke its signature: it gave 2 outputs, but its "
                        "signature lists 1"));
  EXPECT_THAT(reply.outputs, IsEmpty());
}

// The model counts its calls and keeps the first one's batch size, so the
// first client call shows how often, and on what, the engine ran it first.
constexpr char kCountingSource[] =
    "def forward(self, x):\n"
    "    if self.calls == 0:\n"
    "        self.first = x.shape[0]\n"
    "    self.calls += 1\n"
    "    return torch.tensor([self.calls, self.first])\n";

// `warmup` is pasted between two members, so it must be empty or end with a comma. The output is
// declared QV_INT64 because torch.tensor makes 64-bit integers from Python ints, and its shape is
// [2] for the pair of call count and first batch size.
std::string CountingSignature(const std::string& warmup) {
  return R"({"format_version": 1,)" + warmup +
         R"("inputs": [{"name": "x", "type": "QV_INT32", "shape": [-1, 2]}],
            "outputs": [{"name": "calls", "type": "QV_INT64", "shape": [2]}]})";
}

struct WarmupCase {
  const char* name;
  std::string warmup;  // the warmup_shapes member, with a comma, or empty
  // The batch size the model must remember from its very first call: 5 for the written shape [5,
  // 2], 1 when the -1 of [-1, 2] is filled in by default.
  int64_t first_batch;
  const char* logged_shapes;
};

class EngineWarmupTest : public EngineSignatureTest,
                         public ::testing::WithParamInterface<WarmupCase> {};

TEST_P(EngineWarmupTest, RunsBeforeTheLoadReturns) {
  const WarmupCase& c = GetParam();
  uint32_t id = 0;
  std::string log;
  ASSERT_TRUE(
      Load(SaveCountingModel(kCountingSource, CountingSignature(c.warmup)), &id,
           &log)
          .ok());
  // Keeps iterators into `log` instead of copies, so `log` must stay alive and unchanged until the
  // last match[...] below has been read.
  std::smatch match;
  // The three groups are the shapes, the number of warm-up runs and the number of runs spent on
  // timing. The test stops here without a match, as the later lines convert those groups to
  // numbers.
  ASSERT_TRUE(std::regex_search(
      log, match,
      std::regex("warmed up model \\S+ on (.*) in [0-9.]+ ms: "
                 "([0-9]+) runs of [^\n]*, then ([0-9]+) timing the "
                 "thread counts\n")))
      << log;
  EXPECT_EQ(match[1].str(), c.logged_shapes);
  const int64_t runs = std::stoll(match[2].str());
  // The number of runs varies from load to load, so only its bounds are fixed here; the exact
  // figure from the log is used further down.
  EXPECT_GE(runs, 3);
  EXPECT_LE(runs, 10);
  // At least one count timed, 3 calls each, then the count settled on run
  // twice.
  const int64_t tuning_runs = std::stoll(match[3].str());
  // The smallest possible case: one thread count timed with 3 calls, then 2 runs on the count
  // chosen, 5 in all.
  EXPECT_GE(tuning_runs, 3 + 2);
  EXPECT_THAT(log, HasSubstr("thread count for model "));

  TestReply reply;
  TestRequest request({TestTensor::Of<int32_t>(kTypeInt32, {1, 2}, {0, 0})});
  ASSERT_TRUE(session_->ExecuteModel(id, request, reply).ok());
  // Checks the log against the model's own count. With 3 warm-up runs and 5 timing runs, for
  // example, the client's call is the ninth, so the first value must be 9. A run the engine made
  // but did not log, or one still going on after the load returned, would upset the sum. The
  // second value shows which shape came first.
  EXPECT_EQ(reply.outputs[0].Values<int64_t>(),
            std::vector<int64_t>({runs + tuning_runs + 1, c.first_batch}));
}

// The second row leaves warmup_shapes out, so the engine derives [1, 2] from the input's [-1, 2]:
// the -1 becomes 1 and the fixed 2 stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, EngineWarmupTest,
    ::testing::Values(
        WarmupCase{"WrittenShapes", R"("warmup_shapes": [[5, 2]],)", 5,
                   "its signature's shapes [5, 2]"},
        WarmupCase{"DefaultShapes", "", 1, "its default shapes [1, 2]"}),
    [](const auto& info) { return std::string(info.param.name); });

// Counterpart of the WarmupRaises row. Shapes written in the signature are a promise that the
// model accepts them, so a failure there refuses the load; a default of 1 is only the engine's
// pick, and a model may rightly reject it. A wrong answer on default shapes is still refused, as
// the DefaultWarmupBreaks rows show.
TEST_F(EngineSignatureTest, DefaultWarmupShapesThatFailOnlyWarn) {
  uint32_t id = 0;
  std::string log;
  const Status status = Load(
      SaveSignedModel("def forward(self, x):\n"
                      "    assert x.shape[0] >= 2, 'x: at least 2 values'\n"
                      "    return x\n",
                      kFloatIdentitySignature),
      &id, &log);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_THAT(log, HasSubstr("is not warmed up: warm-up on its default shapes "
                             "[1] (each -1 taken as 1) failed: run 1: the "
                             "model failed on these inputs: "
                             "AssertionError: x: at least 2 values"));
  // The failed warm-up must not be logged as an error, because the model is loaded and can be
  // used.
  EXPECT_THAT(ErrorLines(log), IsEmpty());
}

TEST_F(EngineSignatureTest, AModelWithoutASignatureLogsItsSchema) {
  uint32_t id = 0;
  std::string log;
  // Also shows that tensors nested in a dict of lists pass the load-time check of return types;
  // the refused dict in the table holds floats.
  const std::string path = SaveScriptModel(
      "def forward(self, image, scale) -> Dict[str, List[Tensor]]:\n"
      "    return {'a': [image, scale]}\n");
  ASSERT_TRUE(Load(path, &id, &log).ok());
  EXPECT_THAT(log, HasSubstr("model " + path +
                             " has no signature; its forward is "
                             "forward(image: Tensor, scale: Tensor) -> "
                             "Dict[str, List[Tensor]]"));
  // Without a signature there are no shapes to run on. The search text is also part of "is not
  // warmed up", so this rules out the warning as well as the success line.
  EXPECT_THAT(log, Not(HasSubstr("warmed up")));
}

// TorchScript archives keep extra files under extra/. The engine's messages leave that directory
// out and say only quarvel_signature.json.
constexpr char kSignatureRecord[] = "extra/quarvel_signature.json";
// 1048576 bytes. It has to equal the engine's own limit, and the same figure is spelled out in the
// expected messages below, so a change of the limit touches both.
constexpr uint64_t kMaxSignatureBytes = uint64_t{1} << 20;
constexpr uint64_t kGibibyte = uint64_t{1} << 30;

// The signed identity model with `entry` as its signature.
std::string WithSignatureEntry(const RawEntry& entry) {
  // A complete, valid model is saved first and then only this record is swapped, so a refusal can
  // be put down to the signature entry.
  return WithRecord(SaveSignedModel(kIdentitySource, kFloatIdentitySignature),
                    kSignatureRecord, entry);
}

// An archive may hold its signature deflated (an archive repacked with
// zip, say); it is read like a stored one.
TEST_F(EngineSignatureTest, ReadsADeflatedSignature) {
  // Same text as the stored signature, only compressed; the log line checked below proves that it
  // was inflated and parsed, not merely tolerated.
  const std::string path =
      WithSignatureEntry(DeflatedEntry(kFloatIdentitySignature));
  uint32_t id = 0;
  std::string log;
  const Status status = Load(path, &id, &log);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_THAT(log, HasSubstr("model " + path +
                             " is signed: inputs x: "
                             "QV_FLOAT32 [-1]; outputs y: QV_FLOAT32 [-1]"));
}

// A signature entry is held to the size its header declares, and that to
// the most a signature may have, before it is parsed.
TEST_F(EngineSignatureTest, RefusesSignatureEntriesOfTheWrongSize) {
  struct Case {
    const char* name;
    // A function rather than a path, so each archive is built only when its turn comes, inside the
    // loop and under its SCOPED_TRACE.
    std::function<std::string()> model;
    std::string expected;
  };
  // Takes the entry by value and changes only the declared size; the compressed data and the
  // checksum stay as they were made, so the header is the one thing that lies.
  const auto declaring = [](RawEntry entry, uint64_t declared_size) {
    entry.declared_size = declared_size;
    return WithSignatureEntry(entry);
  };
  const Case cases[] = {
      {"StoredOneByteTooLarge",
       [] {
         std::string signature = kFloatIdentitySignature;
         // Pads with spaces to 1048577 bytes, one past the limit. Trailing whitespace is valid
         // JSON, so the size is all that can be refused.
         signature.resize(kMaxSignatureBytes + 1, ' ');
         return SaveSignedModel(kIdentitySource, signature);
       },
       "it declares 1048577 bytes, more than the 1048576 it may have"},
      {"DeclaresTwoGibibytes",
       [&] {
         // The data is small and valid, but the header claims 2147483648 bytes. The refusal has to
         // come from the declared figure, before any buffer of that size is needed.
         return declaring(DeflatedEntry(kFloatIdentitySignature),
                          2 * kGibibyte);
       },
       "it declares 2147483648 bytes, more than the 1048576 it may have"},
      {"InflatesPastWhatItDeclares",
       [&] { return declaring(DeflatedSpaces(64 << 20), 100); },
       "it inflates to more than the 100 bytes it declares"},
      {"InflatesToLessThanItDeclares",
       [&] {
         // Declares 10 bytes more than the text really has, so inflation ends early. The expected
         // text leaves the numbers out, as they depend on the signature's length.
         return declaring(DeflatedEntry(kFloatIdentitySignature),
                          std::string(kFloatIdentitySignature).size() + 10);
       },
       "bytes, fewer than the"},
      {"BadChecksum",
       [] {
         RawEntry entry = DeflatedEntry(kFloatIdentitySignature);
         // Flips one bit of the checksum while data and sizes stay correct, so the entry passes
         // the size checks and fails only on its CRC.
         entry.crc ^= 1;
         return WithSignatureEntry(entry);
       },
       "it cannot be read: CRC error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.model();
    uint32_t id = 0;
    std::string log;
    const Status status = Load(path, &id, &log);
    EXPECT_EQ(status.code(), FAILED);
    EXPECT_THAT(status.message(),
                HasSubstr("cannot load model " + path +
                          ": its signature (quarvel_signature.json in the "
                          "archive) is refused: "));
    EXPECT_THAT(status.message(), HasSubstr(c.expected));
    // One refusal gives one error line, even where the reader beneath reports a fault of its own,
    // as with the CRC.
    EXPECT_THAT(ErrorLines(log), SizeIs(1)) << log;
  }
}

// Each bomb runs in a child process of its own, under an address-space
// limit.
class EngineSignatureBombDeathTest : public ::testing::Test {
 protected:
  // In this style the child runs the test binary afresh instead of going on from a fork, so
  // threads and memory left by earlier tests do not disturb it. The flag must be set before
  // EXPECT_EXIT is reached.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// The process's address space now, in bytes.
uint64_t AddressSpaceBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with a start of 0 can match only at the beginning of the line, so this is a prefix
    // test.
    if (line.rfind("VmSize:", 0) == 0) {
      // Skips the 7 characters of "VmSize:"; stoull then passes over the blanks and stops before
      // the unit. A line with 204800 kB gives 209715200 bytes.
      return std::stoull(line.substr(7)) * 1024;  // given in kB
    }
  }
  return 0;
}

// Files of about 2 MB whose signature inflates to 2 GiB, once with an
// honest header and once with one that claims 1000 bytes, are refused
// within 512 MiB more address space than the loaded session takes: reading
// either whole, or trusting the header's figure, would need 2 GiB. Exits
// with 0 when both are refused for their size.
void LoadBombsAndExit() {
  // Everything that needs memory for its own sake, such as building the entries and archives, is
  // done before the limit is set, so that the limit weighs on the loads alone.
  const RawEntry bomb = DeflatedSpaces(2 * kGibibyte);
  RawEntry liar = bomb;
  // Well below the 1 MiB limit, so the check of the declared size lets it pass and only a bound on
  // the inflation itself can stop it.
  liar.declared_size = 1000;
  const std::string honest_path = WithSignatureEntry(bomb);
  const std::string lying_path = WithSignatureEntry(liar);
  // Created before the address space is measured, because what the session maps must count towards
  // the baseline and not use up the 512 MiB allowance.
  std::shared_ptr<InferSession> session =
      InferSession::CreateSession("Oribex", 0);
  // The first value is the soft limit, the one the kernel enforces; the hard limit is given as
  // unlimited. If the process may not set that, setrlimit fails and the child exits with 1.
  const rlimit limit{AddressSpaceBytes() + (uint64_t{512} << 20),
                     RLIM_INFINITY};
  // A null session or a failed setrlimit makes the whole run fail, so the test cannot pass without
  // the limit in force.
  bool ok = session != nullptr && setrlimit(RLIMIT_AS, &limit) == 0;
  const std::pair<std::string, std::string> files[] = {
      {honest_path, "it declares 2147483648 bytes"},
      {lying_path, "it inflates to more than the 1000 bytes"}};
  for (const auto& [path, expected] : files) {
    uint32_t id = 0;
    // Once `ok` is false no further load is tried, which also keeps a null session from being
    // used.
    const Status status = ok ? session->LoadModelFromFile(path, id) : Status();
    // The child's stderr is shown by googletest when the expectation fails, so this tells which
    // message came back.
    std::fprintf(stderr, "%s\n", status.message().c_str());
    // Starts from the previous value, so one wrong outcome is remembered to the end. The text is
    // checked too, because a load that failed for lack of memory could also return FAILED.
    ok = ok && status.code() == FAILED &&
         status.message().find(expected) != std::string::npos;
  }
  ExitNow(ok ? 0 : 1);
}

TEST_F(EngineSignatureBombDeathTest, RefusedWithinBoundedMemory) {
  // One child loads both files in turn. Only a normal exit with code 0 counts, so a child that is
  // killed or aborts when memory runs out fails the test.
  EXPECT_EXIT(LoadBombsAndExit(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace test
}  // namespace inference
}  // namespace quarvel
