// The daemon's memory allocator settings, compiled in.
//
// The daemon links jemalloc in place of the C library's malloc (see
// serving/CMakeLists.txt), and jemalloc reads this string before its first
// allocation, so the daemon started plainly - from a shell, a container,
// the systemd unit - allocates the same way. MALLOC_CONF in the environment
// still overrides any of these options, for measuring.
//
// - narenas:1: one arena for every thread. gRPC runs calls on many threads;
//   with an arena each, every thread that carried a large call kept its
//   freed payloads, and memory grew with the number of such threads. A
//   library may still make arenas for threads of its own: the engine moves
//   the threads that run models to one, since a forward's buffers are
//   reused every few milliseconds and this arena's decay returned them to
//   the system in between.
// - oversize_threshold:0: large allocations (a 64 MiB request) come from
//   that arena too, not from one of their own that returns every freed
//   page at once.
// - background_thread:true: a thread of jemalloc's own returns pages unused
//   for dirty_decay_ms to the system, also while no call allocates.
// - dirty_decay_ms:1000: a payload's freed pages go back within about a
//   second, not jemalloc's 10 s, so that they do not add to the next
//   payloads' while calls come back to back: 12 calls of 64 MiB grew the
//   daemon by 3.8 payloads instead of 4.1, at the same speed. Returning
//   them at once (0) held growth to 3 payloads but made those calls 65%
//   slower. The engine keeps 10 s for the arena its forwards use.
// - thp:always: its mappings ask for transparent huge pages (honoured where
//   the kernel's THP mode is "madvise" or "always"), so that a payload's
//   pages are faulted in 2 MiB at a time rather than 4 KiB: a 64 MiB round
//   trip takes about half the time.
extern "C" {
// The name and type jemalloc looks up; it must be defined in the program.
const char* malloc_conf =
    "narenas:1,oversize_threshold:0,background_thread:true,dirty_decay_ms:1000,"
    "thp:always";
}
