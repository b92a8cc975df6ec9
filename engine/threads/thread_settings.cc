/*
 * Sizes the thread pools of libtorch and OpenBLAS from one budget, once per process.
 * ConfigureThreadsOnce gathers the setting, the affinity mask and the quota, logs the budget, then
 * sets the inter-op, intra-op and BLAS counts in that order. A count that libtorch refuses is
 * logged and left as it was, and the remaining steps still run. The other two public functions
 * adjust the calling thread afterwards.
 */
#include "threads/thread_settings.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>
#include <dlfcn.h>

#include <mutex>
#include <optional>

#include "env_settings.h"
#include "qv_log.h"
#include "threads/cpu_quota.h"

namespace quarvel {
namespace inference {
namespace {

// OpenBLAS exports this without a header; other BLAS libraries lack it.
using OpenBlasSetNumThreads = void (*)(int);

void SetBlasThreads(int threads) {
  // Searches the libraries already loaded into the global scope, so the BLAS library must be
  // loaded by now to be found.
  const auto set_threads = reinterpret_cast<OpenBlasSetNumThreads>(
      dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
  if (set_threads == nullptr) {
    QV_LOG(kSubmoduleInference, kLogLevelInfo)
        << "the BLAS library is not OpenBLAS; it keeps its own thread count";
    return;
  }
  set_threads(threads);
}

ThreadBudget ConfigureThreads() {
  const std::optional<uint64_t> configured = ReadOptionalCountSetting(
      kNumThreadsVariable, kMaxNumThreads,
      "budget from the affinity mask and the CPU quota");
  const uint64_t affinity_cpus = AffinityCpuCount();
  const std::optional<CpuQuota> quota = ReadCgroupCpuQuota();
  const ThreadBudget budget =
      ComputeThreadBudget(configured, affinity_cpus, quota);
  QV_LOG(kSubmoduleInference, kLogLevelInfo)
      << ThreadBudgetText(budget, affinity_cpus, quota);
  // libtorch reports a refused setting by throwing c10::Error; the thread
  // counts it already has still work, so the refusal is only a warning.
  try {
    at::set_num_interop_threads(1);
  } catch (const c10::Error& e) {
    QV_LOG(kSubmoduleInference, kLogLevelWarning)
        << "keeping libtorch's inter-op thread count of "
        << at::get_num_interop_threads() << ": it refused the change ("
        << e.what_without_backtrace() << ")";
  }
  SetIntraOpThreads(static_cast<int>(budget.threads));
  SetBlasThreads(1);
  // Read back from libtorch rather than taken from the budget, since either change may have been
  // refused.
  QV_LOG(kSubmoduleInference, kLogLevelInfo)
      << "libtorch runs " << at::get_num_threads() << " intra-op and "
      << at::get_num_interop_threads() << " inter-op threads";
  return budget;
}

}  // namespace

const ThreadBudget& ConfigureThreadsOnce() {
  // Initialising a function-local static is thread-safe: callers that arrive meanwhile wait for
  // it, and if it throws, the next call tries again.
  static const ThreadBudget budget = ConfigureThreads();
  return budget;
}

void ApplyThreadSettingsToThisThread() { at::init_num_threads(); }

void SetIntraOpThreads(int threads) {
  try {
    at::set_num_threads(threads);
  } catch (const c10::Error& e) {
    QV_LOG(kSubmoduleInference, kLogLevelWarning)
        << "keeping libtorch's intra-op thread count of "
        << at::get_num_threads() << ": it refused the change ("
        << e.what_without_backtrace() << ")";
  }
}

}  // namespace inference
}  // namespace quarvel
