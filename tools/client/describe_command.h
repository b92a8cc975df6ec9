// `quarvel-client describe`: a model's metadata from the engine's HTTP
// listener (GET /v2/models/<name>[/versions/<version>]).
#ifndef QUARVEL_TOOLS_CLIENT_DESCRIBE_COMMAND_H_
#define QUARVEL_TOOLS_CLIENT_DESCRIBE_COMMAND_H_

#include <string>

#include "tools/client/call_options.h"

namespace quarvel {
namespace tools {

struct DescribeOptions {
  std::string http;     // HOST:PORT of the listener
  std::string model;    // the model's name
  std::string version;  // empty: the newest loaded
};

// Prints the metadata as a table, or with --json as the listener's JSON on
// one line. kExitRpcError when the listener cannot be reached or answers
// anything but the metadata (its message on stderr).
int RunDescribe(const CallOptions& call, const DescribeOptions& options);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_CLIENT_DESCRIBE_COMMAND_H_
