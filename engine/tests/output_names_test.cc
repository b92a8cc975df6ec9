// How a loaded model names its outputs, as DescribeModel tells callers:
// the keys of the dict forward returns, in the order ExecuteModel adds the
// outputs; output_<index> where forward's code does not fix the keys; the
// signature's names over both.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "qv_inference.h"
#include "script_models.h"
#include "session_fixture.h"

namespace quarvel {
namespace inference {
namespace test {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

class EngineOutputNamesTest : public SessionFixture {
 protected:
  // The names DescribeModel gives the outputs of the model at `path`, and
  // its outputs on x = [1, 2] in `reply`.
  std::vector<std::string> NamesAndRun(const std::string& path,
                                       TestReply* reply) {
    const uint32_t id = LoadOrFail(path);
    ModelDescription description;
    const Status described = session_->DescribeModel(id, description);
    EXPECT_TRUE(described.ok()) << described.message();
    std::vector<std::string> names;
    for (const TensorDescription& output : description.outputs) {
      names.push_back(output.name);
    }
    TestRequest request({TestTensor::Of<float>(kTypeFloat32, {2}, {1, 2})});
    const Status run = session_->ExecuteModel(id, request, *reply);
    EXPECT_TRUE(run.ok()) << run.message();
    return names;
  }
};

struct NamesCase {
  const char* name;
  const char* source;  // the module's methods; forward takes x = [1, 2]
  // Empty when the model names no outputs before a call.
  std::vector<std::string> names;
  // The outputs ExecuteModel adds, in its order.
  std::vector<std::vector<float>> values;
};

// Names the case in a failure message instead of its bytes.
void PrintTo(const NamesCase& c, std::ostream* out) { *out << c.name; }

class EngineDictKeysTest : public EngineOutputNamesTest,
                           public ::testing::WithParamInterface<NamesCase> {};

// Each name belongs to the output at its place: a name list that only had
// the right keys in another order would pair them with the wrong values.
TEST_P(EngineDictKeysTest, NameTheOutputsInTheOrderTheyRun) {
  const NamesCase& c = GetParam();
  TestReply reply;
  const std::vector<std::string> names =
      NamesAndRun(SaveScriptModel(c.source), &reply);
  EXPECT_THAT(names, ElementsAreArray(c.names));
  ASSERT_EQ(reply.size(), c.values.size());
  for (size_t i = 0; i < c.values.size(); ++i) {
    EXPECT_EQ(reply.outputs[i].Values<float>(), c.values[i]) << "output " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EngineDictKeysTest,
    ::testing::Values(
        // Insertion order, not key order.
        NamesCase{"Literal",
                  "def forward(self, x):\n"
                  "    return {'zeta': x, 'alpha': x * 2, 'mid': x * 3}\n",
                  {"zeta", "alpha", "mid"},
                  {{1, 2}, {2, 4}, {3, 6}}},
        // A key assigned again keeps its first place.
        NamesCase{"AssignedOneByOne",
                  "def forward(self, x):\n"
                  "    out: Dict[str, Tensor] = {}\n"
                  "    out['b'] = x\n"
                  "    out['a'] = x * 2\n"
                  "    out['b'] = x * 3\n"
                  "    return out\n",
                  {"b", "a"},
                  {{3, 6}, {2, 4}}},
        NamesCase{"ReadWhileBuilt",
                  "def forward(self, x):\n"
                  "    out = {'a': x}\n"
                  "    if 'a' in out and len(out) == 1:\n"
                  "        x = x + 0\n"
                  "    out['b'] = out['a'] * 2\n"
                  "    return out\n",
                  {"a", "b"},
                  {{1, 2}, {2, 4}}},
        NamesCase{"BuiltByAnotherMethod",
                  "def head(self, x):\n"
                  "    return {'logits': x + 1, 'features': x}\n"
                  "def forward(self, x):\n"
                  "    return self.head(x)\n",
                  {"logits", "features"},
                  {{2, 3}, {1, 2}}},
        NamesCase{"DuplicateLiteralKey",
                  "def forward(self, x):\n"
                  "    return {'a': x, 'b': x * 2, 'a': x * 3}\n",
                  {"a", "b"},
                  {{3, 6}, {2, 4}}},
        NamesCase{"Tuple",
                  "def forward(self, x):\n    return x, x * 2\n",
                  {"output_0", "output_1"},
                  {{1, 2}, {2, 4}}},
        // Keys the code leaves to the call: no names before it, and the
        // outputs still run in the dict's order.
        NamesCase{"KeysSetInABranch",
                  "def forward(self, x):\n"
                  "    out: Dict[str, Tensor] = {'a': x}\n"
                  "    if bool(x.sum() > 100):\n"
                  "        out['big'] = x\n"
                  "    return out\n",
                  {},
                  {{1, 2}}},
        NamesCase{"KeysSetInALoop",
                  "def forward(self, x):\n"
                  "    out: Dict[str, Tensor] = {}\n"
                  "    for i in range(2):\n"
                  "        out['k' + str(i)] = x * (i + 1)\n"
                  "    return out\n",
                  {},
                  {{1, 2}, {2, 4}}},
        NamesCase{"KeyRemoved",
                  "def forward(self, x):\n"
                  "    out = {'a': x, 'b': x * 2}\n"
                  "    y = out.pop('a')\n"
                  "    return out\n",
                  {},
                  {{2, 4}}},
        NamesCase{"KeyFromAVariable",
                  "def forward(self, x):\n"
                  "    key = 'k' + str(x.dim())\n"
                  "    return {key: x}\n",
                  {},
                  {{1, 2}}},
        NamesCase{"DictOfTuples",
                  "def forward(self, x):\n"
                  "    return {'b': (x, x + 1), 'a': (x + 2,)}\n",
                  {},
                  {{1, 2}, {2, 3}, {3, 4}}}),
    [](const ::testing::TestParamInfo<NamesCase>& info) {
      return std::string(info.param.name);
    });

constexpr char kDictSource[] =
    "def forward(self, x):\n"
    "    return {'probs': x.softmax(0), 'label': x.argmax(0, keepdim=True)}\n";

// The signature's names are the outputs' names, whatever the keys: the
// signing script writes the keys there unless told other names.
TEST_F(EngineOutputNamesTest, ASignedDictModelGoesByItsSignature) {
  TestReply reply;
  const std::vector<std::string> names =
      NamesAndRun(SaveSignedModel(kDictSource,
                                  R"({"format_version": 1,
                          "inputs": [{"name": "x", "type": "QV_FLOAT32",
                                      "shape": [-1]}],
                          "outputs": [
                            {"name": "p", "type": "QV_FLOAT32", "shape": [-1]},
                            {"name": "l", "type": "QV_INT64", "shape": [1]}]})"),
                  &reply);
  EXPECT_THAT(names, ElementsAreArray({"p", "l"}));
  ASSERT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply.outputs[0].data_type(), kTypeFloat32);
  EXPECT_EQ(reply.outputs[1].Values<int64_t>(), std::vector<int64_t>({1}));
}

// The keys fix how many outputs there are, so a signature listing another
// number is refused at load, before any call.
TEST_F(EngineOutputNamesTest, ASignatureMissingAKeyIsRefusedAtLoad) {
  uint32_t id = 0;
  StderrCapture capture;
  const Status status =
      session_->LoadModelFromFile(SaveSignedModel(kDictSource,
                                                  R"({"format_version": 1,
                          "inputs": [{"name": "x", "type": "QV_FLOAT32",
                                      "shape": [-1]}],
                          "outputs": [{"name": "probs", "type": "QV_FLOAT32",
                                       "shape": [-1]}]})"),
                                  id);
  EXPECT_EQ(status.code(), FAILED);
  EXPECT_THAT(status.message(),
              HasSubstr("lists 1 outputs, but forward returns 2 tensors"));
  EXPECT_THAT(capture.Text(), Not(HasSubstr("warmed up")));
}

}  // namespace
}  // namespace test
}  // namespace inference
}  // namespace quarvel
