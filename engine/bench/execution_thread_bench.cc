// What handing a call to the engine's execution thread costs: an empty task
// run through ExecutionThread, back to back (calls queued behind a busy
// daemon) and after a pause like the gRPC round trip between two calls of
// one client, with each side polling for up to 0, 50 or 400 us before it
// blocks. Times are per hand-over and back, the pause excluded.
#include <benchmark/benchmark.h>

#include <chrono>

#include "threads/execution_thread.h"

namespace quarvel {
namespace inference {
namespace {

using Clock = std::chrono::steady_clock;

// Busy-waits, so that the pause is the same length whatever the timer
// slack; the execution thread sees a caller that is away.
void Pause(std::chrono::microseconds length) {
  const Clock::time_point end = Clock::now() + length;
  while (Clock::now() < end) {
  }
}

// Args: spin (us), pause between calls (us).
void BM_ExecutionThreadHandOver(benchmark::State& state) {
  ExecutionThread thread("qv-bench-exec", [] {},
                         std::chrono::microseconds(state.range(0)));
  const std::chrono::microseconds pause(state.range(1));
  const std::function<Status()> task = [] { return Status(); };
  for (auto _ : state) {
    Pause(pause);
    const Clock::time_point start = Clock::now();
    benchmark::DoNotOptimize(thread.Run(task));
    state.SetIterationTime(
        std::chrono::duration<double>(Clock::now() - start).count());
  }
}
BENCHMARK(BM_ExecutionThreadHandOver)
    ->ArgNames({"spin_us", "pause_us"})
    ->ArgsProduct({{0, 50, 400}, {0, 250}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace inference
}  // namespace quarvel
