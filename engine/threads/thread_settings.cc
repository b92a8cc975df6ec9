#include "threads/thread_settings.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>

#include <mutex>
#include <optional>

#include "env_settings.h"
#include "qv_log.h"
#include "threads/blas_library.h"
#include "threads/compute_arena.h"
#include "threads/cpu_quota.h"

namespace quarvel {
namespace inference {
namespace {

const BlasLibrary& Blas() {
  static const BlasLibrary blas = FindBlasLibrary();
  return blas;
}

// The BLAS library's count for calls from this thread at `threads`
// intra-op threads: the same for an OpenMP build, one otherwise. Set with
// every change of the intra-op count: OpenBLAS's OpenMP build follows the
// caller's OpenMP count by itself only while its own count is above one,
// and stays at one once a product has run there.
void SetBlasThreads(int threads) {
  const BlasLibrary& blas = Blas();
  if (blas.set_threads == nullptr) return;
  blas.set_threads(blas.threading == BlasThreading::kOpenMp ? threads : 1);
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
  QV_LOG(kSubmoduleInference, kLogLevelInfo) << BlasLibraryText(Blas());
  SetIntraOpThreads(static_cast<int>(budget.threads));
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

void ApplyThreadSettingsToThisThread() {
  at::init_num_threads();
  SetBlasThreads(at::get_num_threads());
  BindComputeArena();
}

void SetIntraOpThreads(int threads) {
  try {
    at::set_num_threads(threads);
  } catch (const c10::Error& e) {
    QV_LOG(kSubmoduleInference, kLogLevelWarning)
        << "keeping libtorch's intra-op thread count of "
        << at::get_num_threads() << ": it refused the change ("
        << e.what_without_backtrace() << ")";
  }
  // After libtorch's setter, which sets this thread's OpenMP count too.
  SetBlasThreads(at::get_num_threads());
  // A larger team may have new workers.
  RebindComputeArena();
}

}  // namespace inference
}  // namespace quarvel
