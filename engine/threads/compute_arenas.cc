#include "threads/compute_arenas.h"

#include <ATen/Parallel.h>
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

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

// The arenas made so far, one per team slot; shared by every engine thread.
struct SlotArenas {
  const Mallctl mallctl = FindMallctl();
  std::mutex mutex;
  std::vector<unsigned> by_slot;  // guarded by mutex
  std::atomic<bool> warned{false};
  std::atomic<bool> announced{false};
};

SlotArenas &Arenas() {
  static SlotArenas arenas;
  return arenas;
}

constexpr unsigned kUnbound = std::numeric_limits<unsigned>::max();
// Whether BindComputeArenas ran on this thread.
thread_local bool runs_models = false;
// The arena this thread was bound to, kUnbound before.
thread_local unsigned bound_arena = kUnbound;

void WarnOnce(SlotArenas &arenas, const std::string &what, int error) {
  if (arenas.warned.exchange(true)) return;
  QV_LOG(kSubmoduleInference, kLogLevelWarning)
      << "the threads that run models keep the allocator's shared arenas: "
      << what << " was refused (" << std::strerror(error) << ")";
}

// Arenas for slots 0 to `slots` - 1, made as needed; fewer if the allocator
// refuses to make more.
std::vector<unsigned> ArenasForSlots(SlotArenas &arenas, size_t slots) {
  std::lock_guard<std::mutex> lock(arenas.mutex);
  while (arenas.by_slot.size() < slots) {
    unsigned arena = 0;
    size_t size = sizeof(arena);
    const int error = arenas.mallctl("arenas.create", &arena, &size, nullptr, 0);
    if (error != 0) {
      WarnOnce(arenas, "making an arena", error);
      break;
    }
    arenas.by_slot.push_back(arena);
  }
  return std::vector<unsigned>(
      arenas.by_slot.begin(),
      arenas.by_slot.begin() + std::min(slots, arenas.by_slot.size()));
}

// On the thread in the team slot `slot`; any team member.
void BindThisThread(SlotArenas &arenas, const std::vector<unsigned> &by_slot,
                    size_t slot) {
  if (slot >= by_slot.size() || bound_arena == by_slot[slot]) return;
  unsigned arena = by_slot[slot];
  const int error =
      arenas.mallctl("thread.arena", nullptr, nullptr, &arena, sizeof(arena));
  if (error != 0) {
    WarnOnce(arenas, "moving a thread to its arena", error);
    return;
  }
  bound_arena = arena;
}

void BindTeam() {
  SlotArenas &arenas = Arenas();
  if (arenas.mallctl == nullptr) return;
  const int threads = at::get_num_threads();
  const std::vector<unsigned> by_slot =
      ArenasForSlots(arenas, static_cast<size_t>(threads));
  // A grain of one over one index per thread: every member of the team runs
  // the body once, in its own slot (one thread runs it inline).
  at::parallel_for(0, threads, 1, [&](int64_t, int64_t) {
    BindThisThread(arenas, by_slot, static_cast<size_t>(at::get_thread_num()));
  });
  if (!by_slot.empty() && !arenas.announced.exchange(true)) {
    QV_LOG(kSubmoduleInference, kLogLevelInfo)
        << "the threads that run models allocate from jemalloc arenas of "
           "their own, one per OpenMP team slot";
  }
}

}  // namespace

void BindComputeArenas() {
  runs_models = true;
  BindTeam();
}

void RebindComputeArenas() {
  if (runs_models) BindTeam();
}

}  // namespace inference
}  // namespace quarvel
