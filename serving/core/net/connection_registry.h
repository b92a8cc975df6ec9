// The client connections the daemon's listener has handed to gRPC, by peer
// address, so that the daemon can close one that gRPC would keep serving:
// gRPC owns each connection's descriptor from the hand-over on and offers
// no way to close a given connection.
//
// The registry never owns a descriptor. It remembers, for each one it was
// given, the socket's inode; before it shuts a connection down it checks
// that the descriptor still refers to that socket, so a descriptor that
// gRPC has closed and the process has reused for something else is left
// alone. (A reuse in the moment between that check and the shutdown cannot
// be excluded, but needs gRPC to close that very descriptor then.)
//
// Threads: Add runs on the listener's accept thread, Close on gRPC's
// threads; all are serialised by one mutex.
#ifndef QUARVEL_SERVING_CORE_NET_CONNECTION_REGISTRY_H_
#define QUARVEL_SERVING_CORE_NET_CONNECTION_REGISTRY_H_

#include <sys/socket.h>
#include <sys/types.h>

#include <mutex>
#include <string>
#include <unordered_map>

namespace quarvel {
namespace serving {

// "127.0.0.1:5500" or "[::1]:5500" for an IPv4 or IPv6 address (an IPv4
// address mapped into IPv6 as IPv4); empty for other families.
std::string PeerKey(const sockaddr* address);
// The same for a peer as gRPC names it ("ipv4:127.0.0.1:5500",
// "ipv6:[::1]:5500", with the brackets percent-encoded or not); empty when
// it names no IP address.
std::string PeerKeyOfGrpcPeer(const std::string& grpc_peer);

class ConnectionRegistry {
 public:
  ConnectionRegistry() = default;
  ConnectionRegistry(const ConnectionRegistry&) = delete;
  ConnectionRegistry& operator=(const ConnectionRegistry&) = delete;

  // Records the connected socket fd from `peer` before it is handed to
  // gRPC. Whatever was recorded under that descriptor before is forgotten:
  // the kernel only reuses a number once it is closed.
  void Add(int fd, const sockaddr* peer);

  // Shuts down the connection from grpc_peer (as ServerContext::peer()
  // names it) for reading and writing, so that gRPC sees it end and drops
  // it with all its calls. False when no such connection is open.
  bool Close(const std::string& grpc_peer);

 private:
  struct Connection {
    ino_t inode;
    std::string peer;
  };

  std::mutex mutex_;
  // Guarded by mutex_. At most one entry per descriptor number, so both
  // maps stay within the process's descriptor limit.
  std::unordered_map<int, Connection> by_fd_;
  std::unordered_map<std::string, int> fd_by_peer_;
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_NET_CONNECTION_REGISTRY_H_
