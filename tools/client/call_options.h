// What every client command shares: where to connect, the deadline, the
// output format, and how a failed call is reported.
#ifndef QUARVEL_TOOLS_CLIENT_CALL_OPTIONS_H_
#define QUARVEL_TOOLS_CLIENT_CALL_OPTIONS_H_

#include <grpcpp/grpcpp.h>

#include <string>

#include "tools/common/channel.h"

namespace quarvel {
namespace tools {

struct CallOptions {
  std::string address = "127.0.0.1:5500";
  double timeout_seconds = 0;  // 0: no deadline
  bool json = false;
  TlsOptions tls;
};

// Sets the deadline on a fresh context, when there is one.
void ApplyDeadline(const CallOptions& options, grpc::ClientContext& context);

// Prints "CODE: message" to stderr, or with --json the line
// {"error": {"code": CODE, "message": message}}, and returns kExitRpcError.
// A failed connection gets a hint at its likely cause after the message
// ("CODE: message (hint)"), or as "hint" in the JSON.
int ReportRpcError(const CallOptions& options, const grpc::Status& status);

// Prints `message` to stderr, or with --json {"error": {"message": ...}},
// and returns `exit_code`.
int ReportError(const CallOptions& options, int exit_code,
                const std::string& message);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_CLIENT_CALL_OPTIONS_H_
