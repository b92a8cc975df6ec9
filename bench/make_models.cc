// make_models OUT_DIR: writes the TorchScript models bench/run and
// bench/threads serve, each in the daemon's <name>/<version>/<file> layout:
//   OUT_DIR/identity/1/identity   forward(x) -> x, the input tensor itself
//   OUT_DIR/resnet18/1/resnet18   ResNet-18 layers with random weights:
//                                 float32 [N, 3, 224, 224] -> [N, 1000]
//   OUT_DIR/small_cnn/1/small_cnn a stem and four residual blocks of 16
//                                 channels: uint8 [N, 64, 64, 3] -> [N, 10]
//   OUT_DIR/mlp/1/mlp             linear layers 1024-4096-4096-10:
//                                 float32 [N, 1024] -> [N, 10]
// The models are built from TorchScript source here, so no Python is needed.
#include <torch/script.h>
#include <torch/torch.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Builds residual CNNs: registers each layer's weights as buffers and
// writes the matching TorchScript forward() source.
class ResNetBuilder {
 public:
  explicit ResNetBuilder(const std::string& name) : module_(name) {}

  torch::jit::Module BuildResNet18() {
    code_ << "def forward(self, x):\n";
    Line("x = torch.relu(" + ConvBn("x", "stem", 3, 64, 7, 2, 3) + ")");
    Line("x = torch.max_pool2d(x, [3, 3], [2, 2], [1, 1])");
    int channels = 64;
    const int widths[] = {64, 128, 256, 512};
    for (int stage = 0; stage < 4; ++stage) {
      for (int block = 0; block < 2; ++block) {
        const int stride = (stage > 0 && block == 0) ? 2 : 1;
        Block("s" + std::to_string(stage) + "b" + std::to_string(block), channels,
              widths[stage], stride);
        channels = widths[stage];
      }
    }
    Line("x = torch.flatten(torch.adaptive_avg_pool2d(x, [1, 1]), 1)");
    module_.register_buffer("fc_w", torch::randn({1000, 512}) / std::sqrt(512.0));
    module_.register_buffer("fc_b", torch::zeros({1000}));
    Line("return torch.linear(x, self.fc_w, self.fc_b)");
    return Finish();
  }

  // A small image classifier on uint8 NHWC pixels, the layout image batches
  // arrive in: a stride-2 stem, then four residual blocks at 32 x 32.
  torch::jit::Module BuildSmallCnn() {
    constexpr int kChannels = 16;
    code_ << "def forward(self, x):\n";
    Line("x = x.permute([0, 3, 1, 2]).float() / 255.0");
    Line("x = torch.relu(" + ConvBn("x", "stem", 3, kChannels, 3, 2, 1) + ")");
    for (int block = 0; block < 4; ++block) {
      Block("b" + std::to_string(block), kChannels, kChannels, 1);
    }
    Line("x = torch.flatten(torch.adaptive_avg_pool2d(x, [1, 1]), 1)");
    module_.register_buffer("fc_w", torch::randn({10, kChannels}) / std::sqrt(1.0 * kChannels));
    module_.register_buffer("fc_b", torch::zeros({10}));
    Line("return torch.linear(x, self.fc_w, self.fc_b)");
    return Finish();
  }

 private:
  void Line(const std::string& line) { code_ << "    " << line << "\n"; }

  torch::jit::Module Finish() {
    module_.define(code_.str());
    module_.eval();
    return module_;
  }

  // Convolution without bias followed by inference-mode batch norm.
  std::string ConvBn(const std::string& input, const std::string& name, int in, int out,
                     int kernel, int stride, int padding) {
    const double scale = std::sqrt(2.0 / (in * kernel * kernel));
    module_.register_buffer(name + "_w", torch::randn({out, in, kernel, kernel}) * scale);
    module_.register_buffer(name + "_g", torch::ones({out}));
    module_.register_buffer(name + "_b", torch::zeros({out}));
    module_.register_buffer(name + "_m", torch::zeros({out}));
    module_.register_buffer(name + "_v", torch::ones({out}));
    std::ostringstream call;
    call << "torch.batch_norm(torch.conv2d(" << input << ", self." << name << "_w, None, ["
         << stride << ", " << stride << "], [" << padding << ", " << padding << "]), self."
         << name << "_g, self." << name << "_b, self." << name << "_m, self." << name
         << "_v, False, 0.1, 1e-05, False)";
    return call.str();
  }

  void Block(const std::string& name, int in, int out, int stride) {
    Line("y = torch.relu(" + ConvBn("x", name + "c1", in, out, 3, stride, 1) + ")");
    Line("y = " + ConvBn("y", name + "c2", out, out, 3, 1, 1));
    if (stride != 1 || in != out) {
      Line("x = " + ConvBn("x", name + "down", in, out, 1, stride, 0));
    }
    Line("x = torch.relu(y + x)");
  }

  torch::jit::Module module_;
  std::ostringstream code_;
};

// Linear layers 1024 -> 4096 -> 4096 -> 10 with ReLU between them: almost
// all of its time is matrix products.
torch::jit::Module BuildMlp() {
  const int64_t widths[] = {1024, 4096, 4096, 10};
  torch::jit::Module module("Mlp");
  for (int layer = 0; layer < 3; ++layer) {
    const std::string name = "l" + std::to_string(layer);
    const int64_t in = widths[layer];
    module.register_buffer(name + "_w", torch::randn({widths[layer + 1], in}) / std::sqrt(1.0 * in));
    module.register_buffer(name + "_b", torch::zeros({widths[layer + 1]}));
  }
  module.define(
      "def forward(self, x):\n"
      "    x = torch.relu(torch.linear(x, self.l0_w, self.l0_b))\n"
      "    x = torch.relu(torch.linear(x, self.l1_w, self.l1_b))\n"
      "    return torch.linear(x, self.l2_w, self.l2_b)\n");
  module.eval();
  return module;
}

// A trial forward catches a shape mistake here rather than in the daemon.
bool GivesShape(torch::jit::Module& module, const std::string& name, const torch::Tensor& input,
                torch::IntArrayRef expected) {
  const auto out = module.forward({input}).toTensor();
  if (out.sizes() == expected) return true;
  std::cerr << "the " << name << " model gives " << out.sizes() << ", expected " << expected
            << "\n";
  return false;
}

void Save(torch::jit::Module& module, const std::filesystem::path& dir, const std::string& name) {
  const std::filesystem::path version_dir = dir / name / "1";
  std::filesystem::create_directories(version_dir);
  module.save((version_dir / name).string());
  std::cout << "wrote " << (version_dir / name).string() << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: make_models OUT_DIR\n";
    return 2;
  }
  torch::manual_seed(1);
  try {
    torch::jit::Module identity("Identity");
    identity.define("def forward(self, x):\n    return x\n");
    Save(identity, argv[1], "identity");
    torch::jit::Module resnet = ResNetBuilder("ResNet18").BuildResNet18();
    if (!GivesShape(resnet, "resnet18", torch::randn({1, 3, 224, 224}), {1, 1000})) return 1;
    Save(resnet, argv[1], "resnet18");
    torch::jit::Module cnn = ResNetBuilder("SmallCnn").BuildSmallCnn();
    const auto pixels = torch::randint(0, 256, {1, 64, 64, 3}, torch::kUInt8);
    if (!GivesShape(cnn, "small_cnn", pixels, {1, 10})) return 1;
    Save(cnn, argv[1], "small_cnn");
    torch::jit::Module mlp = BuildMlp();
    if (!GivesShape(mlp, "mlp", torch::randn({1, 1024}), {1, 10})) return 1;
    Save(mlp, argv[1], "mlp");
  } catch (const std::exception& error) {
    std::cerr << "make_models: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
