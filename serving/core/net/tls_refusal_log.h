// Names the peer in a refused TLS handshake. gRPC runs TLS over memory
// buffers, so its own record of a failed handshake ("Handshake failed with
// fatal error ...") cannot say whom it was with. The connection listener
// knows the peer as it hands a connection to gRPC, and gRPC creates the
// connection's TLS state right then, on the same thread: a hook on the
// creation of every TLS connection object remembers the peer, and the
// connection's TLS messages name it when the handshake ends: a fatal alert
// sent (the daemon refused), one received (the client did), or a first
// record that is no TLS at all (a plaintext client).
//
// Threads: InstallTlsRefusalLog runs once on the main thread before the
// server starts; ConnectionFromPeer lives on the listener's accept thread;
// the records are written on gRPC's threads.
#ifndef QUARVEL_SERVING_CORE_NET_TLS_REFUSAL_LOG_H_
#define QUARVEL_SERVING_CORE_NET_TLS_REFUSAL_LOG_H_

#include <sys/socket.h>

#include <string>

namespace quarvel {
namespace serving {

// From now on, every TLS handshake of a connection announced by a
// ConnectionFromPeer that ends as above is logged once, as a warning naming
// the peer and the reason, right before gRPC's own record of the failure.
// Harmless when repeated.
void InstallTlsRefusalLog();

// "1.2.3.4:5678" or "[::1]:5678" (an IPv4 peer on an IPv6 socket is shown
// as IPv4); "unknown peer" for anything else.
std::string PeerAddress(const sockaddr* address, socklen_t length);

// While one lives, TLS state created on this thread belongs to a
// connection from `peer`. Wraps the hand-over of one accepted connection.
class ConnectionFromPeer {
 public:
  explicit ConnectionFromPeer(std::string peer);
  ~ConnectionFromPeer();
  ConnectionFromPeer(const ConnectionFromPeer&) = delete;
  ConnectionFromPeer& operator=(const ConnectionFromPeer&) = delete;

 private:
  const std::string peer_;  // what the thread's announcement points to
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_NET_TLS_REFUSAL_LOG_H_
