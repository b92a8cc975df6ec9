#include "tools/common/channel.h"

namespace quarvel {
namespace tools {

std::shared_ptr<grpc::Channel> CreateChannel(const std::string& address,
                                             int connection_index) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Distinct arguments also keep gRPC from handing two channels one
  // subchannel through any global cache.
  args.SetInt("quarvel.connection_index", connection_index);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(),
                                   args);
}

}  // namespace tools
}  // namespace quarvel
