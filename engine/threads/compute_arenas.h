// Allocator arenas of their own for the threads that run models.
#ifndef QUARVEL_ENGINE_COMPUTE_ARENAS_H_
#define QUARVEL_ENGINE_COMPUTE_ARENAS_H_

namespace quarvel {
namespace inference {

// When the process allocates with jemalloc (the daemon links it), binds the
// calling thread and every member of its OpenMP team, at the thread's
// current intra-op count, each to an arena of its slot in the team: slot 0
// (the calling thread) to one arena, slot 1 to another, and so on. The
// arenas are made on first use and kept for the life of the process, so a
// worker OpenMP starts again after the team shrank and grew gets its slot's
// arena back; every engine thread's team shares them by slot.
//
// Why: a forward frees and allocates again, every few milliseconds, the
// same large buffers (a ResNet-18 convolution's 10 MiB of workspace, three
// times a forward). In an arena that the daemon's gRPC threads share, the
// allocator's decay of unused pages keeps returning those to the system
// between two uses, and each use faults them in again; in an arena that
// only this thread uses, the next forward finds them where the last one
// left them. Everything else in the process keeps the arenas the
// allocator's own settings give it.
//
// The allocator is found at run time (its control entry point, looked up in
// the process), so the engine needs no allocator of its own and does
// nothing under another one, or under a sanitizer's. A refused request is
// logged once at warning level and leaves the threads where they were.
//
// Marks the calling thread as one that runs models; run it there between
// calls, never inside a parallel region.
void BindComputeArenas();

// Binds again the calling thread's team (a new intra-op count may have
// started workers) if BindComputeArenas has marked the thread; does nothing
// on any other thread.
void RebindComputeArenas();

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_COMPUTE_ARENAS_H_
