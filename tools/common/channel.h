// Client channels to the serving daemon, shared by the client and the bench.
#ifndef QUARVEL_TOOLS_COMMON_CHANNEL_H_
#define QUARVEL_TOOLS_COMMON_CHANNEL_H_

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>

namespace quarvel {
namespace tools {

// The daemon accepts requests up to this size, and replies can be as large.
inline constexpr int kMaxMessageBytes = 2147483647;

// TLS towards the daemon, from the --tls-* flags: off while all are empty.
struct TlsOptions {
  std::string ca_file;      // PEM authorities; empty: the system's
  std::string cert_file;    // the client's certificate, for mutual TLS
  std::string key_file;     // and its private key
  std::string server_name;  // the name to verify in place of the host

  bool enabled() const {
    return !ca_file.empty() || !cert_file.empty() || !key_file.empty() ||
           !server_name.empty();
  }
};

// A channel whose receive limit is raised to kMaxMessageBytes, plaintext
// or TLS as `tls` says. A TLS file that cannot be read is reported on
// standard error and left out, so the connection then fails its handshake.
// Channels made with different connection_index values never share a TCP
// connection (each has its own subchannel pool), which lets a load generator
// spread calls over several connections.
std::shared_ptr<grpc::Channel> CreateChannel(const std::string& address,
                                             const TlsOptions& tls,
                                             int connection_index = 0);

// Why `channel` is not connected: the status a fail-fast health check on it
// ends with, within `timeout`. OK when it did connect after all.
grpc::Status ProbeConnection(const std::shared_ptr<grpc::Channel>& channel,
                             std::chrono::seconds timeout);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_COMMON_CHANNEL_H_
