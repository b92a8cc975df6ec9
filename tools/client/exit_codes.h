// The exit statuses of quarvel-client (also listed in its --help text).
#ifndef QUARVEL_TOOLS_CLIENT_EXIT_CODES_H_
#define QUARVEL_TOOLS_CLIENT_EXIT_CODES_H_

namespace quarvel {
namespace tools {

enum ExitCode : int {
  kExitOk = 0,
  // The call failed (the gRPC code and message go to stderr), or its reply
  // could not be used (an output whose bytes do not fit its shape).
  kExitRpcError = 1,
  // Bad command line, or a local file that cannot be read or written.
  kExitUsageError = 2,
  // `health`: the server answered, with a status other than SERVING.
  kExitNotServing = 3,
};

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_CLIENT_EXIT_CODES_H_
