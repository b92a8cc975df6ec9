// What the daemon's process needs before any other code of it runs: standard
// input, output and error open, and SIGINT and SIGTERM held back until
// Server::BuildAndStart can act on them.
//
// It runs from the executable's .preinit_array, which the dynamic loader
// runs before the initialisers of every shared library the executable links
// (gRPC's and the logging library's among them) and before main. Only the
// loader itself runs earlier, mapping those libraries, and it closes the
// files it opens; the engine library, by far the largest, is loaded later
// by the daemon itself (see serving/core/util/engine_library.h).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// A process started with descriptor 0, 1 or 2 closed would hand that number
// to the next file or pipe it opens, and records meant for standard error
// would be written into it. Each closed one is opened on /dev/null; opening
// takes the lowest free number, which is that one, as the lower ones are
// open by then.
void OpenStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    const int opened =
        open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != fd) {
      dup2(opened, fd);
      close(opened);
    }
  }
}

// A SIGINT or SIGTERM that arrives before the daemon's handlers exist would
// end the process by its default action, with nothing logged. Blocked, it
// stays pending; the signal watcher of Server::BuildAndStart unblocks it
// once the handlers are in place, and the daemon stops in order. Threads
// started before then inherit the mask, which is what the watcher wants of
// them too. If the command line is refused, the process exits with the
// signal still pending.
void HoldBackShutdownSignals() {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
}

void PrepareProcess(int, char**, char**) {
  const int saved_errno = errno;
  OpenStandardDescriptors();
  HoldBackShutdownSignals();
  errno = saved_errno;
}

}  // namespace

using PreinitFunction = void (*)(int, char**, char**);
__attribute__((section(".preinit_array"), used))
const PreinitFunction kPrepareProcess = PrepareProcess;
