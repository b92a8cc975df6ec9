// Writing out queued records when a signal is about to end the process.
#ifndef QUARVEL_LOG_FATAL_SIGNAL_FLUSH_H_
#define QUARVEL_LOG_FATAL_SIGNAL_FLUSH_H_

namespace quarvel::log_internal {

// For each signal whose default action ends the process and that a process
// is commonly ended by (SIGHUP, SIGINT, SIGQUIT, SIGTERM, and the faults
// SIGILL, SIGABRT, SIGBUS, SIGFPE, SIGSEGV), installs a handler that calls
// `flush` and then lets the signal take its course under the disposition it
// had before: a handler installed earlier (a sanitizer's, say) runs next,
// the default ends the process. Signals that are ignored are left alone. A
// program that later installs its own handler for one of them replaces this
// one, and must then see to the records itself.
//
// `flush` must be async-signal-safe. Call once, before other threads start.
void FlushOnFatalSignals(void (*flush)());

}  // namespace quarvel::log_internal

#endif  // QUARVEL_LOG_FATAL_SIGNAL_FLUSH_H_
