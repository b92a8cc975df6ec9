// The gRPC server's listening socket, owned by the daemon, and the thread
// that accepts on it and hands each connection to the server.
//
// gRPC's own listener gives up for good the first time accept4 fails for a
// reason other than "try again", such as EMFILE when every file descriptor
// is taken: the daemon would keep serving the connections it has and never
// take a new one. This listener waits a moment and tries again instead, so
// a fresh connection is accepted as soon as a descriptor is free.
//
// Threads: Listen, Start and Stop run on the main thread; the accept thread
// exists from Start until Stop and is the only caller of the acceptor.
#ifndef QUARVEL_SERVING_CORE_NET_CONNECTION_LISTENER_H_
#define QUARVEL_SERVING_CORE_NET_CONNECTION_LISTENER_H_

#include <grpcpp/server_builder.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace quarvel {
namespace serving {

class ConnectionListener {
 public:
  // How long the accept thread waits before it tries again after a failed
  // accept.
  static constexpr std::chrono::milliseconds kRetryPause{100};

  // Binds host:port and listens. host is numeric, an IPv6 one in brackets;
  // "0.0.0.0" means every interface, over IPv6 as well where the machine has
  // it (as gRPC binds it). Null, with the reason in *error, when the socket
  // cannot be had (the port is taken, the address is not this machine's).
  static std::unique_ptr<ConnectionListener> Listen(const std::string& host,
                                                    int port,
                                                    std::string* error);
  ~ConnectionListener();  // Stop()

  ConnectionListener(const ConnectionListener&) = delete;
  ConnectionListener& operator=(const ConnectionListener&) = delete;

  // Starts the accept thread, which hands every connection to acceptor,
  // once the server that made it has started.
  void Start(
      std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor);
  // Closes the listening socket, so that connections not yet accepted are
  // refused, and joins the accept thread. Harmless when repeated.
  void Stop();

 private:
  ConnectionListener(int listen_fd, int stop_fd);
  void AcceptLoop();

  int listen_fd_;  // owned; -1 once stopped
  int stop_fd_;    // eventfd, owned; readable once Stop has begun
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  std::thread accept_thread_;
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_NET_CONNECTION_LISTENER_H_
