#include "serving/core/server.h"
#include "serving/core/util/grpc_log.h"
#include "serving/core/util/option_parser.h"

// Exit status: 0 after the usage text was asked for and after a shutdown on
// SIGINT or SIGTERM, 2 when the command line was refused, 1 when the daemon
// could not start or serve.
int main(int argc, char** argv) {
  switch (quarvel::serving::Options::Instance().ParseCommandLine(argc, argv)) {
    case quarvel::serving::ParseOutcome::kUsageRequested:
      return 0;
    case quarvel::serving::ParseOutcome::kInvalid:
      return 2;
    case quarvel::serving::ParseOutcome::kValid:
      break;
  }
  quarvel::serving::RouteGrpcLogsToServingLog();
  quarvel::serving::Server server;
  return server.BuildAndStart().ok() ? 0 : 1;
}
