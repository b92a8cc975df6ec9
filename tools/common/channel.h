// Client channels to the serving daemon, shared by the client and the bench.
#ifndef QUARVEL_TOOLS_COMMON_CHANNEL_H_
#define QUARVEL_TOOLS_COMMON_CHANNEL_H_

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace quarvel {
namespace tools {

// The daemon accepts requests up to this size, and replies can be as large.
inline constexpr int kMaxMessageBytes = 2147483647;

// An insecure channel whose receive limit is raised to kMaxMessageBytes.
// Channels made with different connection_index values never share a TCP
// connection (each has its own subchannel pool), which lets a load generator
// spread calls over several connections.
std::shared_ptr<grpc::Channel> CreateChannel(const std::string& address,
                                             int connection_index = 0);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_COMMON_CHANNEL_H_
