// `quarvel-client test`: calls QVService/Test, the daemon's liveness call.
#ifndef QUARVEL_TOOLS_CLIENT_TEST_COMMAND_H_
#define QUARVEL_TOOLS_CLIENT_TEST_COMMAND_H_

#include "tools/client/call_options.h"

namespace quarvel {
namespace tools {

// Prints OK (or {"status":"OK"}) and returns 0 when the call succeeds.
int RunTest(const CallOptions& call);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_CLIENT_TEST_COMMAND_H_
