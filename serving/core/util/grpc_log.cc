#include "serving/core/util/grpc_log.h"

#include <grpc/support/log.h>

#include "qv_log.h"

namespace quarvel {
namespace serving {

namespace {

// gRPC's debug messages count as info: the library knows no finer level.
int ToLogLevel(gpr_log_severity severity) {
  return severity == GPR_LOG_SEVERITY_ERROR ? kLogLevelError : kLogLevelInfo;
}

// Runs on whichever gRPC thread logs. The record carries gRPC's own source
// position (a static string of the library's), and "grpc" in place of the
// function gRPC does not name.
void WriteGrpcRecord(gpr_log_func_args* args) {
  const int level = ToLogLevel(args->severity);
  if (g_qv_submodule_log_levels[kSubmoduleServing] > level) return;
  // Called from C code: nothing may escape, not even a failed allocation.
  try {
    LogWriter(LogLocation{args->file, args->line, "grpc"}, level,
              kSubmoduleServing,
              kExceptionNone) < (LogStream() << args->message);
  } catch (...) {
  }
}

}  // namespace

void RouteGrpcLogsToServingLog() { gpr_set_log_function(WriteGrpcRecord); }

}  // namespace serving
}  // namespace quarvel
