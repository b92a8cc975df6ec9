// What one ExecuteModel call costs: the engine's own overhead on an
// identity model with small and large inputs, JPEG decoding on the images
// path, and a ResNet-18-shaped network at batch 1.
#include <benchmark/benchmark.h>
#include <torch/script.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "engine_test_support.h"
#include "qv_inference.h"
#include "script_models.h"
#include "test_images.h"

namespace quarvel {
namespace inference {
namespace {

using test::TestImages;
using test::TestImagesRequest;
using test::TestReply;
using test::TestRequest;
using test::TestTensor;

// The function-local static makes the session on the first call and then hands it to Load and
// Execute alike, so an id is used with the session that gave it.
std::shared_ptr<InferSession> Session() {
  static const std::shared_ptr<InferSession> session =
      InferSession::CreateSession("Oribex", 0);
  return session;
}

// Aborts on failure, since callers keep the id in a static and would otherwise time calls on a
// model that did not load.
uint32_t Load(const std::string& path) {
  uint32_t id = 0;
  const Status status = Session()->LoadModelFromFile(path, id);
  if (!status.ok()) {
    std::fprintf(stderr, "cannot load %s: %s\n", path.c_str(),
                 status.message().c_str());
    std::abort();
  }
  return id;
}

// Timed loop shared by the engine benchmarks; a non-null images picks the overload that takes
// encoded images. Making and destroying the reply is timed too, as each call needs an empty one.
void Execute(benchmark::State& state, uint32_t id, const TestRequest& request,
             const TestImagesRequest* images = nullptr) {
  for (auto _ : state) {
    TestReply reply;
    const Status status =
        images ? Session()->ExecuteModel(id, *images, request, reply)
               : Session()->ExecuteModel(id, request, reply);
    if (!status.ok()) {
      // SkipWithError does not leave a range-based loop by itself, hence the return.
      state.SkipWithError(status.message().c_str());
      return;
    }
    // front() relies on the model giving at least one output, as each model loaded here does.
    benchmark::DoNotOptimize(reply.outputs.front().data());
  }
}

void BM_IdentityFloats(benchmark::State& state) {
  // The library may run this function several times, per Arg and while it settles the iteration
  // count; the static keeps loading to once.
  static const uint32_t id =
      Load(test::SaveScriptModel("def forward(self, x):\n    return x\n"));
  const int64_t count = state.range(0);
  const TestRequest request({TestTensor(
      kTypeFloat32, {count},
      std::vector<uint8_t>(static_cast<size_t>(count) * sizeof(float)))});
  Execute(state, id, request);
  // Counts the input's bytes once per call, as BM_ReplyCopyOnly does, so the two rates compare
  // directly.
  state.SetBytesProcessed(state.iterations() * count *
                          static_cast<int64_t>(sizeof(float)));
}
BENCHMARK(BM_IdentityFloats)
    ->Arg(16)
    ->Arg(16 << 20)  // 64 MiB
    ->Unit(benchmark::kMicrosecond);

// The floor under BM_IdentityFloats: making a reply output of the same size
// and copying the bytes in once, with no engine in between.
void BM_ReplyCopyOnly(benchmark::State& state) {
  const int64_t count = state.range(0);
  const size_t byte_count = static_cast<size_t>(count) * sizeof(float);
  const TestTensor input(kTypeFloat32, {count},
                         std::vector<uint8_t>(byte_count));
  // The reply is made inside the loop, as in Execute, so both benchmarks pay for its allocation.
  for (auto _ : state) {
    TestReply reply;
    InferTensorBase* output = reply.add();
    output->set_data_type(kTypeFloat32);
    output->set_shape({count});
    output->resize_data(byte_count);
    std::memcpy(output->mutable_data(), input.data(), byte_count);
    benchmark::DoNotOptimize(output->data());
  }
  state.SetBytesProcessed(state.iterations() *
                          static_cast<int64_t>(byte_count));
}
BENCHMARK(BM_ReplyCopyOnly)
    ->Arg(16)
    ->Arg(16 << 20)
    ->Unit(benchmark::kMicrosecond);

// Each call sends one batch of range(0) copies of the same JPEG, encoded before timing starts. The
// model returns its input, so no layer's cost is mixed in with decoding and copying out.
void BM_DecodeJpegBatch(benchmark::State& state) {
  static const uint32_t id = Load(
      test::SaveScriptModel("def forward(self, images):\n    return images\n"));
  const std::string jpeg =
      test::EncodeJpeg(224, 224, test::GradientRgb(224, 224));
  const TestImagesRequest images({TestImages(
      0, std::vector<std::string>(static_cast<size_t>(state.range(0)), jpeg))});
  Execute(state, id, TestRequest(), &images);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DecodeJpegBatch)->Arg(1)->Arg(8)->Unit(benchmark::kMicrosecond);

// ResNet-18's layers (7x7 stem, four stages of two basic blocks, 64 to 512
// channels, average pool, 1000-way linear) with random weights held as the
// module's parameters, and forward written out as TorchScript over them.
class ResNetSource {
 public:
  explicit ResNetSource(torch::jit::Module* module) : module_(module) {}

  // Registers the weights while writing the source that names them, so its result must be defined
  // on the same module. One builder serves one Build, since body_ and layer_ are not reset.
  std::string Build() {
    Line("x = self.conv_bn(x, " + Conv(3, 64, 7) + ", 2, 3, True)");
    Line("x = torch.max_pool2d(x, [3, 3], [2, 2], [1, 1])");
    int64_t channels = 64;
    for (int64_t width : {64, 128, 256, 512}) {
      for (int block = 0; block < 2; ++block) {
        // The first block of each later stage halves the resolution: a 224-pixel input is 56 wide
        // after stem and pool, then 28, 14 and 7.
        const int64_t stride = block == 0 && width != 64 ? 2 : 1;
        const std::string s = std::to_string(stride);
        Line("y = self.conv_bn(x, " + Conv(channels, width, 3) + ", " + s +
             ", 1, True)");
        Line("y = self.conv_bn(y, " + Conv(width, width, 3) + ", 1, 1, False)");
        // The sum below needs equal shapes, so where stride or width changes, a 1x1 convolution
        // reshapes the shortcut. It must read x before the sum overwrites it.
        if (stride != 1 || channels != width) {
          Line("x = self.conv_bn(x, " + Conv(channels, width, 1) + ", " + s +
               ", 0, False)");
        }
        Line("x = torch.relu(y + x)");
        channels = width;
      }
    }
    Line("x = torch.flatten(torch.adaptive_avg_pool2d(x, [1, 1]), 1)");
    module_->register_parameter("fc_w", torch::randn({1000, 512}) * 0.01,
                                false);
    module_->register_parameter("fc_b", torch::zeros({1000}), false);
    Line("return torch.linear(x, self.fc_w, self.fc_b)");
    // With training False, batch_norm uses the registered mean and variance instead of the batch's
    // own, so a forward leaves them unchanged.
    return "def conv_bn(self, x, w, scale, shift, mean, var, stride: int,\n"
           "            padding: int, relu: bool):\n"
           "    x = torch.conv2d(x, w, None, [stride, stride], [padding, "
           "padding])\n"
           "    x = torch.batch_norm(x, scale, shift, mean, var, False, 0.1,\n"
           "                         1e-5, False)\n"
           "    if relu:\n"
           "        x = torch.relu(x)\n"
           "    return x\n"
           "def forward(self, x):\n" +
           body_;
  }

 private:
  // Registers a convolution and its batch norm; gives their arguments.
  std::string Conv(int64_t in, int64_t out, int64_t kernel) {
    // The counter keeps names unique: the stem takes w0, the first stage w1 to w4, and the next
    // block w5 to w7, its shortcut included.
    const std::string n = std::to_string(layer_++);
    // Scaling by the fan-in keeps activations from growing or fading through the ReLU layers; the
    // stem's 3 * 7 * 7 = 147 inputs give about 0.117.
    const double scale =
        std::sqrt(2.0 / static_cast<double>(in * kernel * kernel));
    module_->register_parameter(
        "w" + n, torch::randn({out, in, kernel, kernel}) * scale, false);
    module_->register_buffer("g" + n, torch::ones({out}));
    module_->register_buffer("b" + n, torch::zeros({out}));
    module_->register_buffer("m" + n, torch::zeros({out}));
    module_->register_buffer("v" + n, torch::ones({out}));
    return "self.w" + n + ", self.g" + n + ", self.b" + n + ", self.m" + n +
           ", self.v" + n;
  }

  // The four spaces place each statement inside forward, whose header ends the text Build puts
  // before body_.
  void Line(const std::string& line) { body_ += "    " + line + "\n"; }

  // Not owned: the module must outlive the builder.
  torch::jit::Module* module_;
  std::string body_;
  int layer_ = 0;
};

std::string SaveResNet18() {
  torch::manual_seed(0);
  torch::jit::Module module("ResNet18Shaped");
  // Build runs before define is entered, so the attributes forward reads through self exist when
  // the source is compiled.
  module.define(ResNetSource(&module).Build());
  const std::string path = test::TempFilePath("resnet18") + ".pt";
  module.save(path);
  return path;
}

void BM_ResNet18Batch1(benchmark::State& state) {
  static const uint32_t id = Load(SaveResNet18());
  // Four 0x3c bytes read as a float32 of about 0.0115, so the input is finite and nonzero
  // throughout.
  const TestRequest request(
      {TestTensor(kTypeFloat32, {1, 3, 224, 224},
                  std::vector<uint8_t>(3 * 224 * 224 * sizeof(float), 0x3c))});
  Execute(state, id, request);
}
BENCHMARK(BM_ResNet18Batch1)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace
}  // namespace inference
}  // namespace quarvel
