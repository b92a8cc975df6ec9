// forward_p50 MODEL [RUNS]: the median time of RUNS (default 50) forwards
// of a TorchScript model on a random float32 [1, 3, 224, 224] input, run in
// this process, after a few warm-up forwards. Prints "p50_ms <value>".
//
// Threads as the daemon's engine sizes them: QUARVEL_NUM_THREADS intra-op
// threads (default: the CPUs this process may run on) and one inter-op
// thread, so the figure is the engine's own cost of a forward.
#include <sched.h>
#include <torch/script.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

int IntraOpThreads() {
  if (const char* configured = std::getenv("QUARVEL_NUM_THREADS")) {
    const int threads = std::atoi(configured);
    if (threads > 0) return threads;
  }
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof(cpus), &cpus) == 0) return CPU_COUNT(&cpus);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::cerr << "usage: forward_p50 MODEL [RUNS]\n";
    return 2;
  }
  const int runs = argc == 3 ? std::atoi(argv[2]) : 50;
  if (runs < 1) {
    std::cerr << "RUNS must be a positive count\n";
    return 2;
  }
  try {
    at::set_num_interop_threads(1);
    at::set_num_threads(IntraOpThreads());
    torch::jit::Module model = torch::jit::load(argv[1]);
    model.eval();
    c10::InferenceMode inference;
    const std::vector<torch::jit::IValue> input = {torch::randn({1, 3, 224, 224})};
    for (int i = 0; i < 5; ++i) model.forward(input);
    std::vector<double> times_ms;
    for (int i = 0; i < runs; ++i) {
      const auto start = std::chrono::steady_clock::now();
      model.forward(input);
      times_ms.push_back(std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times_ms.begin(), times_ms.end());
    std::cout << "p50_ms " << times_ms[(times_ms.size() + 1) / 2 - 1] << "\n";
  } catch (const std::exception& error) {
    std::cerr << "forward_p50: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
