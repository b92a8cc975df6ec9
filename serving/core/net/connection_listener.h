// The gRPC server's listening socket, owned by the daemon, and the thread
// that accepts on it and hands each connection to the server.
//
// gRPC's own listener gives up for good the first time accept4 fails for a
// reason other than "try again", such as EMFILE when every file descriptor
// is taken: the daemon would keep serving the connections it has and never
// take a new one. This listener waits a moment and tries again instead, so
// a fresh connection is accepted as soon as a descriptor is free.
//
// It also keeps connections that have sent nothing away from gRPC, which
// would hold each for its handshake deadline: a new connection stays with
// the listener until its first kFirstBytes bytes have arrived (a client
// sends its HTTP/2 preface or TLS ClientHello at once), and is closed if
// they do not arrive within kFirstBytesDeadline. Near the descriptor limit
// (fewer than a reserve free, see kMaxDescriptorReserve) it closes the
// connections still waiting for their first bytes, oldest first, to make
// room for new ones; with none waiting it closes new connections at once
// rather than leave them in the kernel's queue. Honest clients, which send
// their first bytes within a round trip, get in while the port is flooded
// with connections that send nothing.
//
// Threads: Listen, Start and Stop run on the main thread; the accept thread
// exists from Start until Stop, owns the waiting connections and is the
// only caller of the acceptor.
#ifndef QUARVEL_SERVING_CORE_NET_CONNECTION_LISTENER_H_
#define QUARVEL_SERVING_CORE_NET_CONNECTION_LISTENER_H_

#include <grpcpp/server_builder.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "serving/core/net/connection_registry.h"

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
  // once the server that made it has started, and records each in
  // `connections`, which must outlive the listener.
  void Start(
      std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor,
      ConnectionRegistry* connections);
  // Closes the listening socket, so that connections not yet accepted are
  // refused, closes the connections still waiting for their first bytes,
  // and joins the accept thread. Harmless when repeated.
  void Stop();

 private:
  // A connection accepted but not yet handed over.
  struct Waiting {
    int fd;
    sockaddr_storage peer;
    std::chrono::steady_clock::time_point accepted_at;
  };

  ConnectionListener(int listen_fd, int stop_fd, int epoll_fd);
  void AcceptLoop();
  // Accepts what the kernel has queued, a bounded number at a time.
  void AcceptQueued(std::chrono::steady_clock::time_point now);
  // Acts on readiness of a waiting connection: hands it over once its first
  // bytes are there, closes it once its peer has gone.
  void OnWaitingReady(int fd, uint32_t events);
  void HandOver(int fd);
  void CloseWaiting(int fd);
  void CloseExpired(std::chrono::steady_clock::time_point now);
  // Frees a descriptor by closing the oldest waiting connection; false when
  // none waits.
  bool CloseOldestWaiting();
  // Counts a descriptor just accepted into descriptors_in_use_ (again, if
  // `fresh`), counting them all afresh when asked or once the last count is
  // kDescriptorRecount old; gives the new figure.
  int CountDescriptor(std::chrono::steady_clock::time_point now, bool fresh);
  void SetListening(bool listening);
  // Logs the connections closed or refused near the limit, at most once per
  // kPressureReportInterval; `force` logs what is left at once.
  void ReportPressure(std::chrono::steady_clock::time_point now, bool force);
  int WaitTimeoutMs(std::chrono::steady_clock::time_point now) const;

  int listen_fd_;  // owned; -1 once stopped
  int stop_fd_;    // eventfd, owned; readable once Stop has begun
  int epoll_fd_;   // owned: the stop and listening sockets and waiting ones
  std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor_;
  ConnectionRegistry* connections_ = nullptr;
  std::thread accept_thread_;

  // Owned by the accept thread once it runs.
  int descriptor_limit_ = 0;
  int descriptor_reserve_ = 0;
  // The process's open descriptors as last counted, plus the listener's
  // accepts and less its closes since: gRPC's own closes show only at the
  // next count, so between counts this errs on the full side.
  int descriptors_in_use_ = 0;
  std::chrono::steady_clock::time_point last_descriptor_count_;
  bool accept_failing_ = false;  // since the last accept that worked
  std::chrono::steady_clock::time_point retry_at_;
  std::list<Waiting> waiting_;  // oldest first
  std::unordered_map<int, std::list<Waiting>::iterator> waiting_by_fd_;
  int64_t closed_for_room_ = 0;  // since the last pressure report
  int64_t refused_for_room_ = 0;
  std::chrono::steady_clock::time_point next_pressure_report_;
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_NET_CONNECTION_LISTENER_H_
