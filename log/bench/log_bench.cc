// Cost of a log statement: one the threshold suppresses and one that is
// written (to /dev/null, standard error being redirected for the run). The
// layout follows QUARVEL_LOG_FORMAT as in the daemon; run with
// QUARVEL_LOG_FORMAT=json for the JSON figures.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "qv_log.h"

namespace {

using quarvel::g_qv_submodule_log_levels;
using quarvel::kLogLevelError;
using quarvel::kLogLevelInfo;
using quarvel::kSubmoduleServing;

// Standard error while it points at /dev/null; set up and restored by the
// benchmark's main thread, around all of its threads.
int g_saved_stderr = -1;

void StderrToDevNull(const benchmark::State&) {
  const int dev_null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (dev_null < 0) std::abort();
  g_saved_stderr = dup(STDERR_FILENO);
  dup2(dev_null, STDERR_FILENO);
  close(dev_null);
}

void RestoreStderr(const benchmark::State&) {
  dup2(g_saved_stderr, STDERR_FILENO);
  close(g_saved_stderr);
}

void BM_SuppressedStatement(benchmark::State& state) {
  g_qv_submodule_log_levels[kSubmoduleServing] = kLogLevelError;
  int64_t value = 0;
  for (auto _ : state) {
    QV_LOG(kSubmoduleServing, kLogLevelInfo)
        << "Predict took " << ++value << " us";
    // Keeps the threshold load inside the loop, as in real code between
    // other work.
    benchmark::ClobberMemory();
  }
  benchmark::DoNotOptimize(value);
  g_qv_submodule_log_levels[kSubmoduleServing] = kLogLevelInfo;
}
BENCHMARK(BM_SuppressedStatement);

void BM_EmittedStatement(benchmark::State& state) {
  int64_t value = 0;
  for (auto _ : state) {
    QV_LOG(kSubmoduleServing, kLogLevelInfo)
        << "Predict took " << ++value << " us";
  }
}
BENCHMARK(BM_EmittedStatement)
    ->Setup(StderrToDevNull)
    ->Teardown(RestoreStderr)
    ->Threads(1)
    ->Threads(4)
    ->UseRealTime();

}  // namespace
