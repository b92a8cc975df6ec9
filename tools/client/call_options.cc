#include "tools/client/call_options.h"

#include <chrono>
#include <iostream>

#include "tools/client/exit_codes.h"
#include "tools/common/status_code_name.h"

namespace quarvel {
namespace tools {

void ApplyDeadline(const CallOptions& options, grpc::ClientContext& context) {
  if (options.timeout_seconds <= 0) return;
  context.set_deadline(
      std::chrono::system_clock::now() +
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::duration<double>(options.timeout_seconds)));
}

int ReportRpcError(const grpc::Status& status) {
  std::cerr << StatusCodeName(status.error_code()) << ": "
            << status.error_message() << "\n";
  return kExitRpcError;
}

}  // namespace tools
}  // namespace quarvel
