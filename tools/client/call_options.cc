/*
 * Applies the shared call options to gRPC contexts and reports failures to stderr as text or one
 * JSON line. The report functions return the exit status, so a command can report and return in
 * one statement.
 */
#include "tools/client/call_options.h"

#include <chrono>
#include <iostream>

#include "tools/client/exit_codes.h"
#include "tools/common/json_output.h"
#include "tools/common/status_code_name.h"
#include "tools/common/tls_check.h"

namespace quarvel {
namespace tools {

void ApplyDeadline(const CallOptions& options, grpc::ClientContext& context) {
  if (options.timeout_seconds <= 0) return;
  // The deadline is a fixed point in time counted from here, so call this just before the RPC.
  // Going through duration<double> keeps fractions: 1.5 gives 1500 ms.
  context.set_deadline(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(options.timeout_seconds)));
}

int ReportRpcError(const CallOptions& options, const grpc::Status& status) {
  const std::string code = StatusCodeName(status.error_code());
  const std::string hint = ConnectionFailureHint(options.tls, status);
  if (options.json) {
    // JSON keeps the hint apart from the message, while the text form joins them.
    Json error{{"code", code}, {"message", status.error_message()}};
    if (!hint.empty()) error["hint"] = hint;
    PrintJsonLine(std::cerr, Json{{"error", std::move(error)}});
  } else {
    std::cerr << code << ": " << MessageWithHint(options.tls, status) << "\n";
  }
  return kExitRpcError;
}

int ReportError(const CallOptions& options, int exit_code,
                const std::string& message) {
  if (options.json) {
    PrintJsonLine(std::cerr, Json{{"error", {{"message", message}}}});
  } else {
    std::cerr << message << "\n";
  }
  return exit_code;
}

}  // namespace tools
}  // namespace quarvel
