#include "serving/core/net/connection_listener.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "serving/core/net/connection_limits.h"
#include "serving/core/net/tls_refusal_log.h"
#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {

namespace {

constexpr char kEveryInterface[] = "0.0.0.0";

// Accepts in one go before the thread looks at its other descriptors.
constexpr int kAcceptsPerRound = 64;
constexpr int kEventsPerWait = 64;
constexpr std::chrono::seconds kPressureReportInterval{10};
// How long a count of the process's open descriptors is trusted, kept up to
// date meanwhile with the listener's own accepts and closes only.
constexpr std::chrono::seconds kDescriptorRecount{1};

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

// accept4 failures for want of a descriptor or of kernel memory, which
// closing one of the waiting connections can cure.
bool IsShortOfDescriptors(int error) {
  return error == EMFILE || error == ENFILE || error == ENOBUFS ||
         error == ENOMEM;
}

int OpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 ||
      limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur > static_cast<rlim_t>(1 << 30)) {
    return 1 << 30;
  }
  return static_cast<int>(limit.rlim_cur);
}

// The process's open descriptors, from /proc/self/fd (without the one
// reading it); -1 when it cannot be read.
int CountOpenDescriptors() {
  DIR* directory = opendir("/proc/self/fd");
  if (directory == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  return count - 1;
}

bool AddToEpoll(int epoll_fd, int fd, uint32_t events) {
  epoll_event event{};
  event.events = events;
  event.data.fd = fd;
  return epoll_ctl(epoll_fd, EPOLL_CTL_ADD, fd, &event) == 0;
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
  const int epoll_fd = stop_fd < 0 ? -1 : epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd < 0 || !AddToEpoll(epoll_fd, stop_fd, EPOLLIN) ||
      !AddToEpoll(epoll_fd, listen_fd, EPOLLIN)) {
    *error = std::strerror(errno);
    if (epoll_fd >= 0) close(epoll_fd);
    if (stop_fd >= 0) close(stop_fd);
    close(listen_fd);
    return nullptr;
  }
  return std::unique_ptr<ConnectionListener>(
      new ConnectionListener(listen_fd, stop_fd, epoll_fd));
}

ConnectionListener::ConnectionListener(int listen_fd, int stop_fd, int epoll_fd)
    : listen_fd_(listen_fd), stop_fd_(stop_fd), epoll_fd_(epoll_fd) {}

ConnectionListener::~ConnectionListener() {
  Stop();
  close(epoll_fd_);
  close(stop_fd_);
}

void ConnectionListener::Start(
    std::unique_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor,
    ConnectionRegistry* connections) {
  acceptor_ = std::move(acceptor);
  connections_ = connections;
  descriptor_limit_ = OpenFileLimit();
  descriptor_reserve_ = std::min(kMaxDescriptorReserve, descriptor_limit_ / 4);
  accept_thread_ = std::thread(&ConnectionListener::AcceptLoop, this);
}

void ConnectionListener::Stop() {
  if (listen_fd_ < 0) return;
  const uint64_t one = 1;
  const ssize_t ignored = write(stop_fd_, &one, sizeof(one));
  (void)ignored;
  if (accept_thread_.joinable()) accept_thread_.join();
  while (!waiting_.empty()) CloseWaiting(waiting_.front().fd);
  close(listen_fd_);
  listen_fd_ = -1;
}

void ConnectionListener::AcceptLoop() {
  epoll_event events[kEventsPerWait];
  for (;;) {
    const int count =
        epoll_wait(epoll_fd_, events, kEventsPerWait,
                   WaitTimeoutMs(std::chrono::steady_clock::now()));
    if (count < 0 && errno != EINTR) {
      SERVING_LOG_ERROR << "waiting for connections failed: "
                        << std::strerror(errno);
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    bool listen_ready = false;
    for (int i = 0; i < count; ++i) {
      const int fd = events[i].data.fd;
      if (fd == stop_fd_) {
        ReportPressure(now, /*force=*/true);
        return;
      }
      if (fd == listen_fd_) {
        listen_ready = true;
      } else {
        OnWaitingReady(fd, events[i].events);
      }
    }
    CloseExpired(now);
    if (listen_ready || (accept_failing_ && now >= retry_at_)) {
      AcceptQueued(now);
    }
    ReportPressure(now, /*force=*/false);
  }
}

void ConnectionListener::AcceptQueued(
    std::chrono::steady_clock::time_point now) {
  for (int round = 0; round < kAcceptsPerRound; ++round) {
    Waiting connection{};
    socklen_t peer_length = sizeof(connection.peer);
    const int fd =
        accept4(listen_fd_, reinterpret_cast<sockaddr*>(&connection.peer),
                &peer_length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (IsTransientAcceptError(error)) continue;
      if (IsShortOfDescriptors(error) && CloseOldestWaiting()) continue;
      if (!accept_failing_) {
        SERVING_LOG_ERROR << "accepting a connection failed: "
                          << std::strerror(error) << "; trying again every "
                          << kRetryPause.count() << " ms";
        accept_failing_ = true;
        // While accepts fail the queued connection keeps the socket
        // readable: stop watching it, and try again after a pause.
        SetListening(false);
      }
      retry_at_ = now + kRetryPause;
      return;
    }
    if (accept_failing_) {
      SERVING_LOG_INFO << "accepting connections again";
      accept_failing_ = false;
      SetListening(true);
    }
    CountDescriptor(now, /*fresh=*/false);
    // Descriptors are numbered from the lowest free one, so every number
    // below this one is taken; the count catches the free ones below it
    // that closed connections leave. Before a connection is refused, a
    // count that may be stale is taken again.
    const int in_reserve = descriptor_limit_ - descriptor_reserve_;
    if ((fd >= in_reserve || descriptors_in_use_ > in_reserve) &&
        !CloseOldestWaiting() &&
        (fd >= in_reserve ||
         CountDescriptor(now, /*fresh=*/true) > in_reserve)) {
      close(fd);
      --descriptors_in_use_;
      ++refused_for_room_;
      continue;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    // Edge-triggered: a connection that has sent part of its first bytes
    // is looked at again only when more arrive or it ends.
    if (!AddToEpoll(epoll_fd_, fd, EPOLLIN | EPOLLRDHUP | EPOLLET)) {
      close(fd);
      --descriptors_in_use_;
      continue;
    }
    connection.fd = fd;
    connection.accepted_at = now;
    waiting_.push_back(connection);
    waiting_by_fd_[fd] = std::prev(waiting_.end());
  }
}

void ConnectionListener::OnWaitingReady(int fd, uint32_t events) {
  if (waiting_by_fd_.count(fd) == 0) return;
  char first_bytes[kFirstBytes];
  const ssize_t count =
      recv(fd, first_bytes, sizeof(first_bytes), MSG_PEEK | MSG_DONTWAIT);
  if (count == static_cast<ssize_t>(sizeof(first_bytes))) {
    HandOver(fd);
    return;
  }
  const bool peer_gone = count == 0 ||
                         (count < 0 && errno != EAGAIN && errno != EINTR) ||
                         (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0;
  if (peer_gone) CloseWaiting(fd);
}

void ConnectionListener::HandOver(int fd) {
  const auto found = waiting_by_fd_.find(fd);
  const Waiting connection = *found->second;
  waiting_.erase(found->second);
  waiting_by_fd_.erase(found);
  epoll_event unused{};
  epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, &unused);
  connections_->Add(fd, reinterpret_cast<const sockaddr*>(&connection.peer));
  grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters
      parameters;
  parameters.listener_fd = listen_fd_;
  parameters.fd = fd;  // the server owns it from here on
  // gRPC makes the connection's TLS state during the hand-over, on this
  // thread: a refused handshake is then logged with this peer.
  const ConnectionFromPeer handed_over(
      PeerAddress(reinterpret_cast<const sockaddr*>(&connection.peer),
                  sizeof(connection.peer)));
  acceptor_->HandleNewConnection(&parameters);
}

void ConnectionListener::CloseWaiting(int fd) {
  const auto found = waiting_by_fd_.find(fd);
  if (found == waiting_by_fd_.end()) return;
  waiting_.erase(found->second);
  waiting_by_fd_.erase(found);
  close(fd);  // which also takes it out of the epoll set
  --descriptors_in_use_;
}

int ConnectionListener::CountDescriptor(
    std::chrono::steady_clock::time_point now, bool fresh) {
  if (!fresh && now - last_descriptor_count_ < kDescriptorRecount) {
    return ++descriptors_in_use_;
  }
  // A fresh count already holds the descriptor just accepted.
  const int count = CountOpenDescriptors();
  if (count >= 0) {
    descriptors_in_use_ = count;
    last_descriptor_count_ = now;
  } else if (!fresh) {
    ++descriptors_in_use_;
  }
  return descriptors_in_use_;
}

void ConnectionListener::CloseExpired(
    std::chrono::steady_clock::time_point now) {
  while (!waiting_.empty() &&
         now - waiting_.front().accepted_at >= kFirstBytesDeadline) {
    CloseWaiting(waiting_.front().fd);
  }
}

bool ConnectionListener::CloseOldestWaiting() {
  if (waiting_.empty()) return false;
  CloseWaiting(waiting_.front().fd);
  ++closed_for_room_;
  return true;
}

void ConnectionListener::SetListening(bool listening) {
  epoll_event event{};
  event.events = listening ? static_cast<uint32_t>(EPOLLIN) : 0u;
  event.data.fd = listen_fd_;
  epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, listen_fd_, &event);
}

void ConnectionListener::ReportPressure(
    std::chrono::steady_clock::time_point now, bool force) {
  if (closed_for_room_ == 0 && refused_for_room_ == 0) return;
  if (!force && now < next_pressure_report_) return;
  SERVING_LOG_WARNING << "near the open file limit (" << descriptor_limit_
                      << "), keeping " << descriptor_reserve_
                      << " descriptors free: closed " << closed_for_room_
                      << " connections that had not sent their first bytes "
                         "yet, oldest first, and refused "
                      << refused_for_room_ << " new ones";
  closed_for_room_ = 0;
  refused_for_room_ = 0;
  next_pressure_report_ = now + kPressureReportInterval;
}

int ConnectionListener::WaitTimeoutMs(
    std::chrono::steady_clock::time_point now) const {
  std::chrono::steady_clock::time_point wake =
      std::chrono::steady_clock::time_point::max();
  if (!waiting_.empty()) {
    wake = waiting_.front().accepted_at + kFirstBytesDeadline;
  }
  if (accept_failing_) wake = std::min(wake, retry_at_);
  if (closed_for_room_ > 0 || refused_for_room_ > 0) {
    wake = std::min(wake, next_pressure_report_);
  }
  if (wake == std::chrono::steady_clock::time_point::max()) return -1;
  if (wake <= now) return 0;
  // Rounded up, so the thread does not wake just before the moment.
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(wake - now)
          .count() +
      1);
}

}  // namespace serving
}  // namespace quarvel
