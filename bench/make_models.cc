// make_models OUT_DIR: writes the two TorchScript models bench/run serves,
// each in the daemon's <name>/<version>/<file> layout:
//   OUT_DIR/identity/1/identity   forward(x) -> x, the input tensor itself
//   OUT_DIR/resnet18/1/resnet18   ResNet-18 layers with random weights:
//                                 float32 [N, 3, 224, 224] -> [N, 1000]
// The models are built from TorchScript source here, so no Python is needed.
#include <torch/script.h>
#include <torch/torch.h>

#include <cmath>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

namespace {

// Builds the ResNet-18 module: registers each layer's weights as buffers
// and writes the matching TorchScript forward() source.
class ResNetBuilder {
 public:
  ResNetBuilder() : module_("ResNet18") {}

  torch::jit::Module Build() {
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
    module_.define(code_.str());
    module_.eval();
    return module_;
  }

 private:
  void Line(const std::string& line) { code_ << "    " << line << "\n"; }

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
    torch::jit::Module resnet = ResNetBuilder().Build();
    // A trial forward catches a shape mistake here rather than in the daemon.
    auto out = resnet.forward({torch::randn({1, 3, 224, 224})}).toTensor();
    if (out.sizes() != torch::IntArrayRef({1, 1000})) {
      std::cerr << "the ResNet-18 model gives " << out.sizes() << ", expected [1, 1000]\n";
      return 1;
    }
    Save(resnet, argv[1], "resnet18");
  } catch (const std::exception& error) {
    std::cerr << "make_models: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
