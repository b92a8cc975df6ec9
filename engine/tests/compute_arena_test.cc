// The arenas of the threads that run models, in a process that allocates
// with jemalloc as the daemon does (this test links it): which arena each
// thread of the team allocates from, as the allocator itself reports it.
#include "threads/compute_arena.h"

#include <ATen/Parallel.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <jemalloc/jemalloc.h>
#include <omp.h>

#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "threads/thread_settings.h"

// One arena for every thread, and large allocations from it too, as in the
// daemon: the arena the rest of the process shares is arena 0.
extern "C" {
const char *malloc_conf = "narenas:1,oversize_threshold:0";
}

namespace quarvel {
namespace inference {
namespace {

using ::testing::Each;
using ::testing::Not;

unsigned ThisThreadsArena() {
  unsigned arena = 0;
  size_t size = sizeof(arena);
  EXPECT_EQ(mallctl("thread.arena", &arena, &size, nullptr, 0), 0);
  return arena;
}

// The arena that holds `bytes` allocated on this thread now.
unsigned ArenaOfAnAllocation(size_t bytes) {
  const std::unique_ptr<char, decltype(&std::free)> block(
      static_cast<char *>(std::malloc(bytes)), &std::free);
  void *pointer = block.get();
  unsigned arena = 0;
  size_t size = sizeof(arena);
  EXPECT_EQ(mallctl("arenas.lookup", &arena, &size, &pointer, sizeof(pointer)),
            0);
  return arena;
}

unsigned ArenaCount() {
  unsigned count = 0;
  size_t size = sizeof(count);
  EXPECT_EQ(mallctl("arenas.narenas", &count, &size, nullptr, 0), 0);
  return count;
}

// The arena of each slot of the calling thread's team at libtorch's count,
// slot 0 first.
std::vector<unsigned> TeamArenas() {
  std::vector<unsigned> arenas(at::get_num_threads());
#pragma omp parallel num_threads(arenas.size())
  arenas[omp_get_thread_num()] = ThisThreadsArena();
  return arenas;
}

// Runs `body` on a new thread, as the engine runs models on its own.
template <typename Body>
void OnNewThread(Body body) {
  std::thread(body).join();
}

TEST(EngineComputeArenaTest, TheWholeTeamAllocatesFromTheComputeArena) {
  const unsigned shared = ThisThreadsArena();
  ASSERT_EQ(shared, 0u);
  OnNewThread([shared] {
    SetIntraOpThreads(3);
    BindComputeArena();
    const std::vector<unsigned> three = TeamArenas();
    const unsigned compute = three[0];
    EXPECT_NE(compute, shared);
    EXPECT_THAT(three, Each(compute));
    // A forward's large buffers come from it (small ones may come from the
    // thread's cache, whichever arena filled it).
    EXPECT_EQ(ArenaOfAnAllocation(10 << 20), compute);

    // A larger team's new workers join it, and so do the workers OpenMP
    // starts again after the team shrank (it ends those it no longer
    // needs); the arena is made once.
    const unsigned arenas_made = ArenaCount();
    SetIntraOpThreads(5);
    EXPECT_THAT(TeamArenas(), Each(compute));
    SetIntraOpThreads(1);
    SetIntraOpThreads(5);
    EXPECT_THAT(TeamArenas(), Each(compute));
    // A second thread that runs models, as a second session's, shares it.
    OnNewThread([compute] {
      BindComputeArena();
      EXPECT_EQ(ThisThreadsArena(), compute);
    });
    EXPECT_EQ(ArenaCount(), arenas_made);

    // The reply's memory comes from the arena the rest of the process
    // shares, and the thread returns to the compute arena after.
    {
      SharedArenaScope reply_memory;
      EXPECT_EQ(ArenaOfAnAllocation(64 << 20), shared);
    }
    EXPECT_EQ(ArenaOfAnAllocation(64 << 20), compute);
  });
}

TEST(EngineComputeArenaTest, OtherThreadsKeepTheSharedArena) {
  const unsigned shared = ThisThreadsArena();
  // Thread counts set on a thread that does not run models (the session
  // factory sets the first one on the caller's thread) move nothing.
  OnNewThread([shared] {
    SetIntraOpThreads(3);
    EXPECT_THAT(TeamArenas(), Each(shared));
    SharedArenaScope reply_memory;
    EXPECT_EQ(ThisThreadsArena(), shared);
  });
  EXPECT_EQ(ThisThreadsArena(), shared);
}

}  // namespace
}  // namespace inference
}  // namespace quarvel
