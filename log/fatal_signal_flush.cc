#include "fatal_signal_flush.h"

#include <signal.h>

#include <cstring>

namespace quarvel::log_internal {
namespace {

constexpr int kFatalSignals[] = {SIGHUP,  SIGINT, SIGQUIT, SIGTERM, SIGILL,
                                 SIGABRT, SIGBUS, SIGFPE,  SIGSEGV};

// Written once by FlushOnFatalSignals, before the handlers are installed;
// read only by the handler.
void (*flush_records)() = nullptr;
struct sigaction previous_actions[NSIG];

bool IsFault(int signal_number) {
  return signal_number == SIGILL || signal_number == SIGBUS ||
         signal_number == SIGFPE || signal_number == SIGSEGV;
}

void OnFatalSignal(int signal_number, siginfo_t* info, void* /*context*/) {
  flush_records();
  sigaction(signal_number, &previous_actions[signal_number], nullptr);
  // A fault that the kernel raised for an instruction recurs as soon as the
  // handler returns, and meets the previous disposition with its own
  // details. A signal that was sent (kill, raise, abort) is sent again; it
  // stays blocked until the handler returns.
  if (!IsFault(signal_number) || info == nullptr || info->si_code <= 0) {
    raise(signal_number);
  }
}

}  // namespace

void FlushOnFatalSignals(void (*flush)()) {
  flush_records = flush;
  for (const int signal_number : kFatalSignals) {
    struct sigaction current;
    if (sigaction(signal_number, nullptr, &current) != 0) continue;
    if (!(current.sa_flags & SA_SIGINFO) && current.sa_handler == SIG_IGN) {
      continue;
    }
    previous_actions[signal_number] = current;
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_sigaction = OnFatalSignal;
    sigemptyset(&action.sa_mask);
    // On the thread's alternate stack where it has one, so that a stack
    // overflow can still flush.
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigaction(signal_number, &action, nullptr);
  }
}

}  // namespace quarvel::log_internal
