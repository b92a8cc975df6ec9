#include "threads/thread_settings.h"

#include <ATen/Parallel.h>
#include <c10/util/Exception.h>
#include <sched.h>

#include <cstdint>
#include <mutex>
#include <thread>

#include "env_settings.h"
#include "qv_log.h"

namespace quarvel {
namespace inference {
namespace {

// More threads than this is a typo, not a machine.
constexpr uint64_t kMaxThreads = 1024;

uint64_t AffinityCpuCount() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<uint64_t>(count);
  }
  // A mask wider than cpu_set_t holds (over 1024 CPUs) lands here too.
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

void ConfigureThreads() {
  const uint64_t intra_op_threads =
      ReadCountSetting("QUARVEL_NUM_THREADS", AffinityCpuCount(), kMaxThreads);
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
  try {
    at::set_num_threads(static_cast<int>(intra_op_threads));
  } catch (const c10::Error& e) {
    QV_LOG(kSubmoduleInference, kLogLevelWarning)
        << "keeping libtorch's intra-op thread count of "
        << at::get_num_threads() << ": it refused the change ("
        << e.what_without_backtrace() << ")";
  }
  QV_LOG(kSubmoduleInference, kLogLevelInfo)
      << "libtorch runs " << at::get_num_threads() << " intra-op and "
      << at::get_num_interop_threads() << " inter-op threads";
}

}  // namespace

void ConfigureThreadsOnce() {
  static std::once_flag once;
  std::call_once(once, ConfigureThreads);
}

void ApplyThreadSettingsToThisThread() { at::init_num_threads(); }

}  // namespace inference
}  // namespace quarvel
