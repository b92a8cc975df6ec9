// `quarvel-client health`: grpc.health.v1.Health/Check for one service name.
#ifndef QUARVEL_TOOLS_CLIENT_HEALTH_COMMAND_H_
#define QUARVEL_TOOLS_CLIENT_HEALTH_COMMAND_H_

#include <string>

#include "tools/client/call_options.h"

namespace quarvel {
namespace tools {

// Prints the serving status (SERVING, NOT_SERVING, ...). Returns 0 only for
// SERVING; kExitNotServing for any other answer.
int RunHealth(const CallOptions& call, const std::string& service);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_CLIENT_HEALTH_COMMAND_H_
