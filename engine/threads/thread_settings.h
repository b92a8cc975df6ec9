// The engine's thread pools, sized to one thread budget.
#ifndef QUARVEL_ENGINE_THREAD_SETTINGS_H_
#define QUARVEL_ENGINE_THREAD_SETTINGS_H_

#include "threads/thread_budget.h"

namespace quarvel {
namespace inference {

// Reads the thread budget (thread_budget.h), logs it once at info level, and
// sizes every pool the engine's libraries run:
//   - libtorch's inter-op pool: one thread. The daemon runs one prediction
//     at a time, so parallelism comes from inside the operators.
//   - libtorch's intra-op team (OpenMP; oneDNN runs on the same team): the
//     budget, until the engine thread sets its own count per call.
//   - the BLAS library (blas_library.h), logged at info level too. An
//     OpenMP build runs matrix products on the calling thread's OpenMP
//     team, libtorch's intra-op team, so it gets the intra-op count with
//     every change of it. A build with a pool of its own is held at one
//     thread, the caller's: libtorch calls BLAS from the team's master
//     thread, so that pool would run beside a team that already holds the
//     budget, and OpenBLAS's idle pool threads spin on sched_yield. Another
//     BLAS still links and runs, with its own count.
// Only the first call does anything; the session factory makes it before any
// model is loaded, because libtorch refuses to change the inter-op count once
// parallel work has started. Returns the budget. Any thread.
const ThreadBudget& ConfigureThreadsOnce();

// Gives the calling thread the intra-op thread count ConfigureThreadsOnce
// chose, and the BLAS count that goes with it. OpenMP keeps the count per
// thread, and ATen hands it on only at a thread's first ATen parallel loop; a
// parallel region another library opens first (oneDNN's convolutions) would
// otherwise get OpenMP's default team size. Also moves the thread and its
// team to the allocator arena of their own (compute_arena.h). Run on each
// thread that runs models, after ConfigureThreadsOnce.
void ApplyThreadSettingsToThisThread();

// Sets the intra-op thread count of the calling thread's team, and the
// BLAS count that goes with it, for the calls that follow. The count may change
// between calls but never during one: run it on the engine thread between
// tasks. The inter-op count cannot change at all once set.
void SetIntraOpThreads(int threads);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_THREAD_SETTINGS_H_
