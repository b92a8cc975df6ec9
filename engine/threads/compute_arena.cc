#include "threads/compute_arena.h"

#include <ATen/Parallel.h>
#include <dlfcn.h>
#include <omp.h>
#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

#include "qv_log.h"

namespace quarvel {
namespace inference {
namespace {

// jemalloc's control entry point.
using Mallctl = int (*)(const char *name, void *old_value, size_t *old_size,
                        void *new_value, size_t new_size);

// The process's jemalloc, or null. The entry point must come from the object
// that serves malloc: a library may bring a jemalloc of its own that the
// process does not allocate with.
Mallctl FindMallctl() {
  void *const mallctl = dlsym(RTLD_DEFAULT, "mallctl");
  void *const malloc_entry = dlsym(RTLD_DEFAULT, "malloc");
  if (mallctl == nullptr || malloc_entry == nullptr) return nullptr;
  Dl_info mallctl_object{};
  Dl_info malloc_object{};
  if (dladdr(mallctl, &mallctl_object) == 0 ||
      dladdr(malloc_entry, &malloc_object) == 0 ||
      mallctl_object.dli_fbase != malloc_object.dli_fbase) {
    return nullptr;
  }
  return reinterpret_cast<Mallctl>(mallctl);
}

constexpr unsigned kNoArena = std::numeric_limits<unsigned>::max();

// How long the compute arena keeps pages no buffer uses: jemalloc's own
// default, under which a forward's workspace stays mapped between calls.
constexpr ssize_t kComputeArenaDecayMs = 10000;

// The allocator and the compute arena, shared by every engine thread.
struct ComputeArena {
  const Mallctl mallctl = FindMallctl();
  std::once_flag made;
  unsigned index = kNoArena;  // written once, under `made`
  std::atomic<bool> warned{false};
};

ComputeArena &Arena() {
  static ComputeArena arena;
  return arena;
}

// Whether BindComputeArena ran on this thread.
thread_local bool runs_models = false;
// The arenas this thread allocates from: the one it was moved to (kNoArena
// before), and the one it had before that.
thread_local unsigned bound_arena = kNoArena;
thread_local unsigned shared_arena = kNoArena;

void WarnOnce(ComputeArena &arena, const std::string &what, int error) {
  if (arena.warned.exchange(true)) return;
  QV_LOG(kSubmoduleInference, kLogLevelWarning)
      << "the threads that run models keep the allocator's shared arenas: "
      << what << " was refused (" << std::strerror(error) << ")";
}

// Moves the calling thread to `index`; the allocator's error otherwise.
int MoveThisThread(ComputeArena &arena, unsigned index) {
  return arena.mallctl("thread.arena", nullptr, nullptr, &index, sizeof(index));
}

// The compute arena's index, made on the first call; kNoArena when the
// allocator refused to make it.
unsigned MadeArena(ComputeArena &arena) {
  std::call_once(arena.made, [&arena] {
    unsigned index = 0;
    size_t size = sizeof(index);
    const int error = arena.mallctl("arenas.create", &index, &size, nullptr, 0);
    if (error != 0) {
      WarnOnce(arena, "making an arena", error);
      return;
    }
    arena.index = index;
    // Set here, whatever the process's default: the daemon returns its
    // payloads' pages sooner, but a forward's buffers come back every few
    // milliseconds, and a shorter decay hands part of them to the system
    // in between.
    const std::string decay_name =
        "arena." + std::to_string(index) + ".dirty_decay_ms";
    ssize_t decay_ms = kComputeArenaDecayMs;
    const int decay_error = arena.mallctl(decay_name.c_str(), nullptr, nullptr,
                                          &decay_ms, sizeof(decay_ms));
    if (decay_error != 0) {
      WarnOnce(arena, "setting the compute arena's decay", decay_error);
    }
    QV_LOG(kSubmoduleInference, kLogLevelInfo)
        << "the threads that run models allocate from a jemalloc arena of "
           "their own";
  });
  return arena.index;
}

// Any member of the team.
void MoveThisThreadToArena(ComputeArena &arena, unsigned index) {
  if (bound_arena == index) return;
  if (shared_arena == kNoArena) {
    unsigned current = 0;
    size_t size = sizeof(current);
    const int error =
        arena.mallctl("thread.arena", &current, &size, nullptr, 0);
    if (error != 0) {
      WarnOnce(arena, "reading a thread's arena", error);
      return;
    }
    shared_arena = current;
  }
  const int error = MoveThisThread(arena, index);
  if (error != 0) {
    WarnOnce(arena, "moving a thread to the compute arena", error);
    return;
  }
  bound_arena = index;
}

void MoveTeam() {
  ComputeArena &arena = Arena();
  if (arena.mallctl == nullptr) return;
  const unsigned index = MadeArena(arena);
  if (index == kNoArena) return;
  // The calling thread's team at its current count, the team libtorch's
  // parallel regions run on: every member runs this once.
  const int threads = at::get_num_threads();
#pragma omp parallel num_threads(threads)
  MoveThisThreadToArena(arena, index);
}

}  // namespace

void BindComputeArena() {
  runs_models = true;
  MoveTeam();
}

void RebindComputeArena() {
  if (runs_models) MoveTeam();
}

SharedArenaScope::SharedArenaScope() {
  if (bound_arena == kNoArena) return;
  ComputeArena &arena = Arena();
  const int error = MoveThisThread(arena, shared_arena);
  if (error != 0) {
    WarnOnce(arena, "moving a thread back to the shared arena", error);
    return;
  }
  moved_ = true;
}

SharedArenaScope::~SharedArenaScope() {
  if (!moved_) return;
  ComputeArena &arena = Arena();
  const int error = MoveThisThread(arena, bound_arena);
  if (error != 0) {
    WarnOnce(arena, "moving a thread to the compute arena", error);
    bound_arena = shared_arena;
  }
}

}  // namespace inference
}  // namespace quarvel
