// The canonical names of gRPC status codes, for messages and reports.
#ifndef QUARVEL_TOOLS_COMMON_STATUS_CODE_NAME_H_
#define QUARVEL_TOOLS_COMMON_STATUS_CODE_NAME_H_

#include <grpcpp/support/status.h>

namespace quarvel {
namespace tools {

// "INVALID_ARGUMENT" and so on; "UNRECOGNISED_CODE" outside the enum.
const char* StatusCodeName(grpc::StatusCode code);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_COMMON_STATUS_CODE_NAME_H_
