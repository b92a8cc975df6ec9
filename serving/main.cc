#include "serving/core/server.h"
#include "serving/core/util/grpc_log.h"
#include "serving/core/util/option_parser.h"

int main(int argc, char** argv) {
  if (!quarvel::serving::Options::Instance().ParseCommandLine(argc, argv)) {
    return 0;
  }
  quarvel::serving::RouteGrpcLogsToServingLog();
  // The exit status is 0 after a failed start too; the failure is logged.
  quarvel::serving::Server server;
  server.BuildAndStart();
  return 0;
}
