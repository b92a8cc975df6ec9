// An allocator arena of their own for the threads that run models.
#ifndef QUARVEL_ENGINE_COMPUTE_ARENA_H_
#define QUARVEL_ENGINE_COMPUTE_ARENA_H_

namespace quarvel {
namespace inference {

// When the process allocates with jemalloc (the daemon links it), moves the
// calling thread and every member of its OpenMP team, at the thread's
// current intra-op count, to the compute arena: one arena, made on first
// use and kept for the life of the process, that only the threads that run
// models allocate from. Everything else in the process keeps the arenas the
// allocator's own settings give it.
//
// Why: a forward frees and allocates again, every few milliseconds, the
// same large buffers (a ResNet-18 convolution's 10 MiB of workspace, three
// times a forward). In the arena the daemon's gRPC threads share,
// jemalloc's decay of unused pages returned that workspace to the system
// between two uses, and each use faulted it in again: about 1,550 page
// faults a forward at 4 threads. Measured the same way, an arena for each
// member of the team, or for the calling thread alone, still took about
// 880; one arena for the whole team takes none (docs/performance.md,
// "The threads that run models").
//
// The allocator is found at run time (its control entry point, looked up in
// the process), so the engine needs no allocator of its own and does
// nothing under another one, or under a sanitizer's. A refused request is
// logged once at warning level and leaves the threads where they were.
//
// Marks the calling thread as one that runs models; run it there between
// calls, never inside a parallel region.
void BindComputeArena();

// Moves the calling thread's team again (a new intra-op count may have
// started workers) if BindComputeArena has marked the thread; does nothing
// on any other thread.
void RebindComputeArena();

// While it lives, a thread that BindComputeArena moved allocates from the
// arena it had before, the one the rest of the process shares; elsewhere it
// does nothing. For memory the engine hands over to its caller, such as a
// reply's buffers: the caller's threads free it, and in the shared arena
// what they free serves the caller's next request (a 64 MiB reply's bytes
// serve the next request's), where in the compute arena it would sit beside
// it as one more payload held.
class SharedArenaScope {
 public:
  SharedArenaScope();
  ~SharedArenaScope();

  SharedArenaScope(const SharedArenaScope &) = delete;
  SharedArenaScope &operator=(const SharedArenaScope &) = delete;

 private:
  bool moved_ = false;
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_COMPUTE_ARENA_H_
