// How many threads the engine may run, and where that figure comes from.
#ifndef QUARVEL_ENGINE_THREAD_BUDGET_H_
#define QUARVEL_ENGINE_THREAD_BUDGET_H_

#include <cstdint>
#include <optional>
#include <string>

#include "threads/cpu_quota.h"

namespace quarvel {
namespace inference {

// The one thread budget for everything the engine runs: libtorch's intra-op
// team (OpenMP, which oneDNN shares) works with at most `threads` threads,
// and the BLAS library and the inter-op pool add none of their own
// (thread_settings.h).
struct ThreadBudget {
  uint64_t threads = 1;
  // True when QUARVEL_NUM_THREADS set the count: the engine then runs
  // exactly that many. Otherwise `threads` is what the process may really
  // use, and the engine picks a count up to it (thread_tuner.h).
  bool configured = false;
  // Where the count comes from, for the start-up line: "QUARVEL_NUM_THREADS",
  // "the affinity mask" or "the CPU quota in <file>".
  std::string source;
};

// The budget from its inputs: a configured count wins; otherwise the
// CPUs of the affinity mask, narrowed by a cgroup quota if it is tighter.
ThreadBudget ComputeThreadBudget(std::optional<uint64_t> configured,
                                 uint64_t affinity_cpus,
                                 const std::optional<CpuQuota>& quota);

// The start-up line: the budget, its source, and the other limits seen.
std::string ThreadBudgetText(const ThreadBudget& budget,
                             uint64_t affinity_cpus,
                             const std::optional<CpuQuota>& quota);

// CPUs in this process's affinity mask (which cpusets, containers and
// taskset narrow), at least 1.
uint64_t AffinityCpuCount();

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_THREAD_BUDGET_H_
