#include "http/http_listener.h"

#include <arpa/inet.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>

#include "qv_log.h"

namespace quarvel {
namespace inference {
namespace {

std::string ErrnoText() { return std::strerror(errno); }

// libmicrohttpd keeps a connection's request head, and the head of its
// answer, in one pool of this size: a request head up to a little under it
// is answered, a larger one gets 431 (or, right at the edge, where the
// answer's head no longer fits, the connection is closed).
constexpr size_t kConnectionMemoryBytes = HttpListener::kMaxRequestHeadBytes;

// libmicrohttpd's own complaints (a failed accept, a client that broke
// off), as warnings: none of them stops the listener.
void LogLibraryMessage(void* /*unused*/, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == '\n') text[--length] = '\0';
  QV_LOG(kSubmoduleInference, kLogLevelWarning) << "HTTP listener: " << text;
}

// Queues `response` on `connection`; MHD_NO when it cannot, which makes
// libmicrohttpd close the connection.
MHD_Result Send(MHD_Connection* connection, const HttpResponse& response) {
  MHD_Response* reply = MHD_create_response_from_buffer(
      response.body.size(), const_cast<char*>(response.body.data()),
      MHD_RESPMEM_MUST_COPY);
  if (reply == nullptr) return MHD_NO;
  MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE,
                          response.content_type.c_str());
  if (response.status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(reply, MHD_HTTP_HEADER_ALLOW, MHD_HTTP_METHOD_GET);
  }
  const MHD_Result queued =
      MHD_queue_response(connection, response.status, reply);
  MHD_destroy_response(reply);
  return queued;
}

}  // namespace

// The C callback, a friend of HttpListener. Nothing may unwind through
// libmicrohttpd's frames, so it catches everything.
struct HttpListenerCallbacks {
  // Answers each request as soon as its head has arrived; a body, which no
  // route reads, is not waited for (libmicrohttpd then closes the
  // connection after the answer).
  static MHD_Result OnRequest(void* listener, MHD_Connection* connection,
                              const char* path, const char* method,
                              const char* /*version*/,
                              const char* /*upload_data*/,
                              size_t* /*upload_data_size*/,
                              void** /*request_state*/) {
    try {
      return Send(connection,
                  static_cast<HttpListener*>(listener)->Answer(method, path));
    } catch (const std::exception& e) {
      // Only allocation can fail here; closing the connection is all that
      // is left to do.
      QV_LOG(kSubmoduleInference, kLogLevelError)
          << "cannot answer an HTTP request: " << e.what();
      return MHD_NO;
    }
  }
};

std::unique_ptr<HttpListener> HttpListener::Start(const std::string& host,
                                                  uint16_t port,
                                                  std::string* error) {
  sockaddr_storage address{};
  const bool v6 = host.size() > 2 && host.front() == '[' && host.back() == ']';
  auto* address4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* address6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (v6) {
    address6->sin6_family = AF_INET6;
    address6->sin6_port = htons(port);
  } else {
    address4->sin_family = AF_INET;
    address4->sin_port = htons(port);
  }
  if (v6 ? inet_pton(AF_INET6, host.substr(1, host.size() - 2).c_str(),
                     &address6->sin6_addr) != 1
         : inet_pton(AF_INET, host.c_str(), &address4->sin_addr) != 1) {
    *error = "\"" + host +
             "\" is not an IPv4 address or an IPv6 address in brackets";
    return nullptr;
  }
  // Bound here rather than by libmicrohttpd, so that a refusal names its
  // reason; libmicrohttpd owns the socket once it has started.
  const int fd =
      socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "cannot make a socket: " + ErrnoText();
    return nullptr;
  }
  // A restarted daemon may listen again at once, while connections of the
  // last one linger; a port another socket listens on is still refused.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  // "[::]" means IPv6 alone; 0.0.0.0 is there for IPv4.
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on));
  socklen_t length = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " +
             ErrnoText();
    close(fd);
    return nullptr;
  }

  std::unique_ptr<HttpListener> listener(new HttpListener());
  listener->port_ = ntohs(v6 ? address6->sin6_port : address4->sin_port);
  // One internal thread polls every connection (epoll on Linux). No
  // MHD_OPTION_THREAD_STACK_SIZE: the thread gets the default stack. The
  // logger comes first, so that it also hears about the other options.
  listener->daemon_ = MHD_start_daemon(
      MHD_USE_AUTO_INTERNAL_THREAD | MHD_USE_ERROR_LOG, 0,
      /*apc=*/nullptr, nullptr, &HttpListenerCallbacks::OnRequest,
      listener.get(), MHD_OPTION_EXTERNAL_LOGGER, &LogLibraryMessage, nullptr,
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT,
      kClientTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryBytes,
      MHD_OPTION_END);
  if (listener->daemon_ == nullptr) {
    // The reason went to the log. The socket is left open: whether
    // libmicrohttpd closed it on the way out is not documented, and a
    // leaked descriptor beats closing one another thread has since opened.
    *error = "cannot start the HTTP server on " + host + ":" +
             std::to_string(listener->port_);
    return nullptr;
  }
  return listener;
}

HttpListener::~HttpListener() { MHD_stop_daemon(daemon_); }

void HttpListener::AddRoute(const std::string& path, Handler handler) {
  std::lock_guard<std::mutex> lock(routes_mutex_);
  routes_[path] = std::move(handler);
}

HttpListener::Handler HttpListener::Find(const std::string& path) const {
  std::lock_guard<std::mutex> lock(routes_mutex_);
  const auto exact = routes_.find(path);
  if (exact != routes_.end()) return exact->second;
  // The longest prefix route is the last one, in sorted order, that sorts
  // before `path` and that `path` starts with.
  for (auto it = routes_.upper_bound(path); it != routes_.begin();) {
    --it;
    const std::string& route = it->first;
    if (!route.empty() && route.back() == '/' &&
        path.compare(0, route.size(), route) == 0) {
      return it->second;
    }
  }
  return nullptr;
}

HttpResponse HttpListener::Answer(const std::string& method,
                                  const std::string& path) {
  const Handler handler = Find(path);
  if (!handler) {
    return {MHD_HTTP_NOT_FOUND, "text/plain", "no such path: " + path + "\n"};
  }
  if (method != MHD_HTTP_METHOD_GET) {
    return {MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain", "only GET is served\n"};
  }
  try {
    return handler(path);
  } catch (const std::exception& e) {
    QV_LOG(kSubmoduleInference, kLogLevelError)
        << "cannot answer GET " << path << ": " << e.what();
    return {MHD_HTTP_INTERNAL_SERVER_ERROR, "text/plain",
            "cannot answer GET " + path + "\n"};
  }
}

}  // namespace inference
}  // namespace quarvel
