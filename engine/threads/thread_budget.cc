/*
 * Works out how many threads the process may use and words the result for the log.
 * AffinityCpuCount supplies one input; ComputeThreadBudget picks between a configured count, the
 * quota and the mask and records its choice in source, which ThreadBudgetText prints beside the
 * limits it was given.
 */
#include "threads/thread_budget.h"

#include <sched.h>

#include <sstream>
#include <thread>

#include "env_settings.h"

namespace quarvel {
namespace inference {

uint64_t AffinityCpuCount() {
  cpu_set_t mask;
  CPU_ZERO(&mask);
  // Pid 0 asks for the calling thread's own mask.
  if (sched_getaffinity(0, sizeof(mask), &mask) == 0) {
    const int count = CPU_COUNT(&mask);
    if (count > 0) return static_cast<uint64_t>(count);
  }
  // A mask wider than cpu_set_t holds (over 1024 CPUs) lands here too.
  const unsigned hardware = std::thread::hardware_concurrency();
  return hardware > 0 ? hardware : 1;
}

ThreadBudget ComputeThreadBudget(std::optional<uint64_t> configured,
                                 uint64_t affinity_cpus,
                                 const std::optional<CpuQuota>& quota) {
  ThreadBudget budget;
  // A configured count is taken as it is, even above the mask or the quota. Otherwise the smaller
  // limit wins: 8 CPUs in the mask and a quota of 2 give 2, while a quota of 8 ties and leaves the
  // mask as the source.
  if (configured) {
    budget.threads = *configured;
    budget.configured = true;
    budget.source = kNumThreadsVariable;
  } else if (quota && quota->cpus < affinity_cpus) {
    budget.threads = quota->cpus;
    budget.source = "the CPU quota in " + quota->file;
  } else {
    budget.threads = affinity_cpus > 0 ? affinity_cpus : 1;
    budget.source = "the affinity mask";
  }
  return budget;
}

std::string ThreadBudgetText(const ThreadBudget& budget,
                             uint64_t affinity_cpus,
                             const std::optional<CpuQuota>& quota) {
  std::ostringstream text;
  text << "thread budget: " << budget.threads << " thread"
       << (budget.threads == 1 ? "" : "s") << ", from " << budget.source
       << " (affinity mask " << affinity_cpus << " CPUs, ";
  if (quota) {
    text << "CPU quota " << quota->cpus << " CPUs in " << quota->file;
  } else {
    text << "no CPU quota";
  }
  text << ")";
  if (!budget.configured) {
    text << "; the engine times each model at thread counts up to it";
  }
  return text.str();
}

}  // namespace inference
}  // namespace quarvel
