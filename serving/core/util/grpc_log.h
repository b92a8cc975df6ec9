// Routes the gRPC library's own log messages through the logging library, so
// that they reach standard error in the layout the operator chose (text or
// JSON) and obey the serving submodule's threshold, like the daemon's own
// records. A busy port, for one, is explained by gRPC; its reason then
// arrives as a record right before the daemon's own line about the failure.
//
// gRPC's own verbosity (GRPC_VERBOSITY, error by default) still decides
// which messages gRPC hands over at all.
#ifndef QUARVEL_SERVING_CORE_UTIL_GRPC_LOG_H_
#define QUARVEL_SERVING_CORE_UTIL_GRPC_LOG_H_

namespace quarvel {
namespace serving {

// Installs the route. Call on the main thread before anything of gRPC runs;
// from then on gRPC may log from any of its threads.
void RouteGrpcLogsToServingLog();

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_UTIL_GRPC_LOG_H_
