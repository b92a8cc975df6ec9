#include "serving/core/net/connection_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "serving/core/net/tls_refusal_log.h"
#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {

namespace {

constexpr char kEveryInterface[] = "0.0.0.0";

// A listening socket on `address`, or -1 with errno set. On an IPv6 socket
// v6_only decides whether IPv4 peers may reach it too.
int BindAndListen(const sockaddr* address, socklen_t length, bool v6_only) {
  const int fd =
      socket(address->sa_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  const int v6_only_value = v6_only ? 1 : 0;
  // SO_REUSEADDR only: a restarted daemon gets its port back at once, while
  // a second daemon on the same port is still refused (no SO_REUSEPORT).
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)) != 0 ||
      (address->sa_family == AF_INET6 &&
       setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only_value,
                  sizeof(v6_only_value)) != 0) ||
      bind(fd, address, length) != 0 || listen(fd, SOMAXCONN) != 0) {
    const int saved_errno = errno;
    close(fd);
    errno = saved_errno;
    return -1;
  }
  return fd;
}

// The socket for the wildcard host: IPv6 and IPv4 together, or IPv4 alone
// on a machine without IPv6.
int ListenEverywhere(int port) {
  sockaddr_in6 any6{};
  any6.sin6_family = AF_INET6;
  any6.sin6_addr = in6addr_any;
  any6.sin6_port = htons(static_cast<uint16_t>(port));
  const int fd = BindAndListen(reinterpret_cast<const sockaddr*>(&any6),
                               sizeof(any6), /*v6_only=*/false);
  if (fd >= 0 || (errno != EAFNOSUPPORT && errno != EADDRNOTAVAIL)) return fd;
  sockaddr_in any4{};
  any4.sin_family = AF_INET;
  any4.sin_addr.s_addr = htonl(INADDR_ANY);
  any4.sin_port = htons(static_cast<uint16_t>(port));
  return BindAndListen(reinterpret_cast<const sockaddr*>(&any4), sizeof(any4),
                       /*v6_only=*/false);
}

int ListenOn(const std::string& host, int port, std::string* error) {
  if (host == kEveryInterface) return ListenEverywhere(port);
  std::string numeric = host;
  if (numeric.size() > 2 && numeric.front() == '[') {
    numeric = numeric.substr(1, numeric.size() - 2);
  }
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int result = getaddrinfo(numeric.c_str(), std::to_string(port).c_str(),
                                 &hints, &found);
  if (result != 0) {
    *error = gai_strerror(result);
    return -1;
  }
  const int fd = BindAndListen(found->ai_addr, found->ai_addrlen,
                               /*v6_only=*/true);
  freeaddrinfo(found);
  return fd;
}

// accept4 failures that are about one connection (it went away before it
// was taken), not about the daemon: the next accept is tried at once.
bool IsTransientAcceptError(int error) {
  switch (error) {
    case EAGAIN:
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::unique_ptr<ConnectionListener> ConnectionListener::Listen(
    const std::string& host, int port, std::string* error) {
  error->clear();
  const int listen_fd = ListenOn(host, port, error);
  if (listen_fd < 0) {
    if (error->empty()) *error = std::strerror(errno);
    return nullptr;
  }
  const int stop_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd < 0) {
    *error = std::strerror(errno);
    close(listen_fd);
    return nullptr;
  }
  return std::unique_ptr<ConnectionListener>(
      new ConnectionListener(listen_fd, stop_fd));
}

ConnectionListener::ConnectionListener(int listen_fd, int stop_fd)
    : listen_fd_(listen_fd), stop_fd_(stop_fd) {}

ConnectionListener::~ConnectionListener() {
  Stop();
  close(stop_fd_);
}

void ConnectionListener::Start(
    std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor) {
  acceptor_ = std::move(acceptor);
  accept_thread_ = std::thread(&ConnectionListener::AcceptLoop, this);
}

void ConnectionListener::Stop() {
  if (listen_fd_ < 0) return;
  const uint64_t one = 1;
  const ssize_t ignored = write(stop_fd_, &one, sizeof(one));
  (void)ignored;
  if (accept_thread_.joinable()) accept_thread_.join();
  close(listen_fd_);
  listen_fd_ = -1;
}

void ConnectionListener::AcceptLoop() {
  bool failing = false;  // since the last accept that worked
  for (;;) {
    pollfd ready[2] = {{stop_fd_, POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // While accepts fail, the pending connection keeps the socket readable:
    // watch only the stop signal for one pause, then try again.
    const int count =
        poll(ready, failing ? 1 : 2,
             failing ? static_cast<int>(kRetryPause.count()) : -1);
    if (count < 0 && errno != EINTR) {
      SERVING_LOG_ERROR << "waiting for connections failed: "
                        << std::strerror(errno);
      return;
    }
    if (ready[0].revents != 0) return;
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof(peer);
    const int fd = accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer),
                           &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (IsTransientAcceptError(error)) continue;
      if (!failing) {
        SERVING_LOG_ERROR << "accepting a connection failed: "
                          << std::strerror(error) << "; trying again every "
                          << kRetryPause.count() << " ms";
      }
      failing = true;
      continue;
    }
    if (failing) {
      SERVING_LOG_INFO << "accepting connections again";
      failing = false;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters
        connection;
    connection.listener_fd = listen_fd_;
    connection.fd = fd;  // the server owns it from here on
    const ConnectionFromPeer handed_over(
        PeerAddress(reinterpret_cast<const sockaddr*>(&peer), peer_length));
    acceptor_->HandleNewConnection(&connection);
  }
}

}  // namespace serving
}  // namespace quarvel
