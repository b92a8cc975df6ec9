// forward_p50 MODEL [RUNS]: the median time of RUNS (default 50) forwards
// of a TorchScript model on a random float32 [1, 3, 224, 224] input, run in
// this process, after warm-up forwards. Prints "p50_ms <value>".
//
// Threads as the daemon's engine runs them, with the engine's own code: its
// thread budget (QUARVEL_NUM_THREADS, or the affinity mask and the CPU
// quota) and one inter-op thread; unless QUARVEL_NUM_THREADS is set, the
// engine's tuner chooses the count per forward during the warm-up, as the
// engine thread does. So the figure is the engine's own cost of a forward.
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
#include "threads/thread_tuner.h"

int main(int argc, char** argv) {
  using quarvel::inference::ThreadTuner;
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
    std::unique_ptr<ThreadTuner> tuner;
    if (!budget.configured) tuner = std::make_unique<ThreadTuner>(budget.threads);
    torch::jit::Module model = torch::jit::load(argv[1]);
    model.eval();
    c10::InferenceMode inference;
    const std::vector<torch::jit::IValue> input = {torch::randn({1, 3, 224, 224})};
    int current_threads = 0;
    const auto timed_forward = [&] {
      const char kKey[] = "forward";
      const int threads =
          tuner ? tuner->Choose(kKey, ThreadTuner::Clock::now()) : 0;
      if (tuner && threads != current_threads) {
        quarvel::inference::SetIntraOpThreads(threads);
        current_threads = threads;
      }
      const auto start = ThreadTuner::Clock::now();
      model.forward(input);
      const auto end = ThreadTuner::Clock::now();
      if (tuner) tuner->Record(kKey, threads, end - start, end);
      return std::chrono::duration<double, std::milli>(end - start).count();
    };
    // Enough warm-up forwards for the tuner to time every candidate count.
    const size_t warmup =
        5 + (tuner ? tuner->candidates().size() * ThreadTuner::kSamples : 0);
    for (size_t i = 0; i < warmup; ++i) timed_forward();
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
