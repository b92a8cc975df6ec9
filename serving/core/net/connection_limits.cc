#include "serving/core/net/connection_limits.h"

#include <grpcpp/resource_quota.h>

namespace quarvel {
namespace serving {

void SetConnectionLimits(grpc::ServerBuilder& builder) {
  // The quota bounds only the server's threads: a memory limit would have
  // to admit one request just under 2 GiB, and would bound nothing the
  // message limits leave open.
  grpc::ResourceQuota quota("quarvel-serving");
  quota.SetMaxThreads(kMaxServerThreads);
  builder.SetResourceQuota(quota);
  builder.AddChannelArgument(GRPC_ARG_MAX_CONCURRENT_STREAMS,
                             kMaxStreamsPerConnection);
  builder.AddChannelArgument(
      GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
      static_cast<int>(std::chrono::milliseconds(kHandshakeDeadline).count()));
}

}  // namespace serving
}  // namespace quarvel
