// libtorch's thread pools, sized once per process.
#ifndef QUARVEL_ENGINE_THREAD_SETTINGS_H_
#define QUARVEL_ENGINE_THREAD_SETTINGS_H_

namespace quarvel {
namespace inference {

// Sets libtorch's intra-op thread count to QUARVEL_NUM_THREADS, by default
// the number of CPUs this process may run on (its affinity mask, which
// containers and taskset narrow), and its inter-op thread count to one: the
// daemon runs one prediction at a time, so parallelism comes from inside
// the operators. Only the first call does anything; the session factory
// makes it before any model is loaded, because libtorch refuses to change
// the inter-op count once parallel work has started. Any thread.
void ConfigureThreadsOnce();

// Gives the calling thread the intra-op thread count ConfigureThreadsOnce
// chose. OpenMP keeps the count per thread, and ATen hands it on only at a
// thread's first ATen parallel loop; a parallel region another library
// opens first (oneDNN's convolutions) would otherwise get OpenMP's default
// team size. Run on each thread that runs models, after
// ConfigureThreadsOnce.
void ApplyThreadSettingsToThisThread();

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_THREAD_SETTINGS_H_
