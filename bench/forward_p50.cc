// forward_p50 MODEL [RUNS]: the median time of RUNS (default 50) forwards
// of a TorchScript model on a random float32 [1, 3, 224, 224] input, run in
// this process, after warm-up forwards. Prints "p50_ms <value>".
//
// Threads as the daemon's engine runs them, with the engine's own code: its
// thread budget (QUARVEL_NUM_THREADS, or the affinity mask and the CPU
// quota) and one inter-op thread; unless QUARVEL_NUM_THREADS is set, the
// engine's tuning chooses the count during the warm-up, as a signed model's
// warm-up does in the daemon. So the figure is the engine's own cost of a
// forward.
#include <torch/script.h>
#include <torch/torch.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "threads/thread_settings.h"
#include "threads/tuned_runner.h"

int main(int argc, char** argv) {
  using quarvel::inference::TunedRunner;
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
    const quarvel::inference::ThreadBudget& budget =
        quarvel::inference::ConfigureThreadsOnce();
    std::unique_ptr<TunedRunner> tuning;
    if (!budget.configured) {
      tuning = std::make_unique<TunedRunner>(budget.threads);
    }
    torch::jit::Module model = torch::jit::load(argv[1]);
    model.eval();
    c10::InferenceMode inference;
    const std::vector<torch::jit::IValue> input = {
        torch::randn({1, 3, 224, 224})};
    const std::string key = "forward";
    const auto timed_forward = [&] {
      double milliseconds = 0;
      const auto forward = [&] {
        const auto start = std::chrono::steady_clock::now();
        model.forward(input);
        milliseconds = std::chrono::duration<double, std::milli>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        return quarvel::inference::Status();
      };
      if (tuning) {
        tuning->Run(
            key, [] { return std::string("forward_p50's model"); }, forward);
      } else {
        forward();
      }
      return milliseconds;
    };
    // Warm-up forwards: until the tuner has settled on a count (as a signed
    // model's warm-up in the daemon does), then a few at that count.
    for (int i = 0; i < 1000 && tuning && !tuning->Settled(key); ++i) {
      timed_forward();
    }
    for (int i = 0; i < 5; ++i) timed_forward();
    std::vector<double> times_ms;
    for (int i = 0; i < runs; ++i) times_ms.push_back(timed_forward());
    std::sort(times_ms.begin(), times_ms.end());
    std::cout << "p50_ms " << times_ms[(times_ms.size() + 1) / 2 - 1] << "\n";
  } catch (const std::exception& error) {
    std::cerr << "forward_p50: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
