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
#include <optional>
#include <string>
#include <utility>

#include "qv_log.h"

namespace quarvel {
namespace inference {
namespace {

std::string ErrnoText() { return std::strerror(errno); }

// libmicrohttpd keeps a connection's request head, and the head of its
// answer, in one pool of this size. A head that fills the pool gets
// libmicrohttpd's own 414 or 431, and one just short of that, which leaves
// no room for the answer's head, is closed without an answer; so the pool
// is twice what the listener's own limits let through, and every head
// they let through, or refuse, is answered.
constexpr size_t kConnectionMemoryBytes =
    2 * (HttpListener::kMaxRequestTargetBytes +
         HttpListener::kMaxHeaderFieldsBytes);

// libmicrohttpd's own complaints (a failed accept, a client that broke
// off), as warnings: none of them stops the listener.
void LogLibraryMessage(void* /*unused*/, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof(text), format, args);
  size_t length = std::strlen(text);
  while (length > 0 && text[length - 1] == '\n') text[--length] = '\0';
  QV_LOG(kSubmoduleInference, kLogLevelWarning) << "HTTP listener: " << text;
}

// Queues `response` on `connection`, to be closed after it when
// `then_close`; MHD_NO when it cannot, which makes libmicrohttpd close the
// connection.
MHD_Result Send(MHD_Connection* connection, const HttpResponse& response,
                bool then_close = false) {
  MHD_Response* reply = MHD_create_response_from_buffer(
      response.body.size(), const_cast<char*>(response.body.data()),
      MHD_RESPMEM_MUST_COPY);
  if (reply == nullptr) return MHD_NO;
  MHD_add_response_header(reply, MHD_HTTP_HEADER_CONTENT_TYPE,
                          response.content_type.c_str());
  if (then_close) {
    MHD_add_response_header(reply, MHD_HTTP_HEADER_CONNECTION, "close");
  }
  if (response.status == MHD_HTTP_METHOD_NOT_ALLOWED) {
    MHD_add_response_header(reply, MHD_HTTP_HEADER_ALLOW, MHD_HTTP_METHOD_GET);
  }
  const MHD_Result queued =
      MHD_queue_response(connection, response.status, reply);
  MHD_destroy_response(reply);
  return queued;
}

// The connection's entry in the listener's table; null when it has none
// (its entry could not be allocated).
HttpConnections::Connection* Tracked(MHD_Connection* connection) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
  return info == nullptr
             ? nullptr
             : static_cast<HttpConnections::Connection*>(info->socket_context);
}

MHD_Result AddFieldBytes(void* total, MHD_ValueKind /*kind*/, const char* name,
                         const char* value) {
  *static_cast<size_t*>(total) +=
      std::strlen(name) + std::strlen(value) + std::strlen(": \r\n");
  return MHD_YES;
}

HttpResponse TextAnswer(unsigned int status, std::string text) {
  return HttpResponse{status, "text/plain", std::move(text) + "\n"};
}

// The refusal of a request whose head breaks the listener's limits, whose
// target (as sent) is `target`; nullopt when the head is fine.
std::optional<HttpResponse> HeadRefusal(MHD_Connection* connection,
                                        const std::string& target) {
  if (target.size() > HttpListener::kMaxRequestTargetBytes) {
    return TextAnswer(
        MHD_HTTP_URI_TOO_LONG,
        "the request target has " + std::to_string(target.size()) +
            " bytes, more than the " +
            std::to_string(HttpListener::kMaxRequestTargetBytes) + " served");
  }
  size_t field_bytes = 0;
  MHD_get_connection_values(connection, MHD_HEADER_KIND, &AddFieldBytes,
                            &field_bytes);
  if (field_bytes > HttpListener::kMaxHeaderFieldsBytes) {
    return TextAnswer(MHD_HTTP_REQUEST_HEADER_FIELDS_TOO_LARGE,
                      "the header fields have " + std::to_string(field_bytes) +
                          " bytes, more than the " +
                          std::to_string(HttpListener::kMaxHeaderFieldsBytes) +
                          " served");
  }
  // libmicrohttpd hands routes the decoded path as a C string, which a
  // decoded NUL would end early: "/v2/models/a%00b" would be served as
  // "/v2/models/a".
  if (target.substr(0, target.find('?')).find("%00") != std::string::npos) {
    return TextAnswer(MHD_HTTP_BAD_REQUEST,
                      "the path holds an encoded NUL byte (%00)");
  }
  return std::nullopt;
}

}  // namespace

// The C callbacks, friends of HttpListener, run one at a time on
// libmicrohttpd's thread. Nothing may unwind through libmicrohttpd's
// frames, so they catch everything.
struct HttpListenerCallbacks {
  // A connection opens or closes.
  static void OnConnection(void* listener, MHD_Connection* connection,
                           void** socket_context,
                           MHD_ConnectionNotificationCode event) {
    HttpConnections& connections =
        static_cast<HttpListener*>(listener)->connections_;
    auto* tracked = static_cast<HttpConnections::Connection*>(*socket_context);
    if (event == MHD_CONNECTION_NOTIFY_CLOSED) {
      if (tracked != nullptr) connections.Closed(tracked);
      *socket_context = nullptr;
      return;
    }
    const MHD_ConnectionInfo* info =
        MHD_get_connection_info(connection, MHD_CONNECTION_INFO_CONNECTION_FD);
    try {
      *socket_context =
          connections.Opened(info == nullptr ? -1 : info->connect_fd);
    } catch (const std::exception& e) {
      QV_LOG(kSubmoduleInference, kLogLevelError)
          << "cannot keep an HTTP connection: " << e.what();
    }
  }

  // A request line has arrived, with `target` as sent, before it is
  // decoded; its head's other checks wait for the whole head.
  static void* OnRequestLine(void* /*listener*/, const char* target,
                             MHD_Connection* connection) {
    HttpConnections::Connection* tracked = Tracked(connection);
    try {
      if (tracked != nullptr) tracked->target = target;
    } catch (const std::exception& e) {
      QV_LOG(kSubmoduleInference, kLogLevelError)
          << "cannot keep an HTTP request's target: " << e.what();
    }
    return nullptr;
  }

  // Answers each request as soon as its head has arrived; a body, which no
  // route reads, is not waited for (libmicrohttpd then closes the
  // connection after the answer).
  static MHD_Result OnRequest(void* listener, MHD_Connection* connection,
                              const char* path, const char* method,
                              const char* /*version*/,
                              const char* /*upload_data*/,
                              size_t* /*upload_data_size*/,
                              void** /*request_state*/) {
    auto* self = static_cast<HttpListener*>(listener);
    HttpConnections::Connection* tracked = Tracked(connection);
    try {
      if (tracked != nullptr) self->connections_.HeadArrived(tracked);
      const std::optional<HttpResponse> refusal =
          HeadRefusal(connection, tracked == nullptr ? "" : tracked->target);
      if (refusal) return Send(connection, *refusal, /*then_close=*/true);
      return Send(connection, self->Answer(method, path));
    } catch (const std::exception& e) {
      // Only allocation (or, in theory, a lock) can fail here; closing the
      // connection is all that is left to do.
      QV_LOG(kSubmoduleInference, kLogLevelError)
          << "cannot answer an HTTP request: " << e.what();
      return MHD_NO;
    }
  }

  // A request's answer has gone (or the request ended otherwise).
  static void OnCompleted(void* listener, MHD_Connection* connection,
                          void** /*request_state*/,
                          MHD_RequestTerminationCode /*why*/) {
    HttpConnections::Connection* tracked = Tracked(connection);
    if (tracked != nullptr) {
      static_cast<HttpListener*>(listener)->connections_.AnswerSent(tracked);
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
      MHD_OPTION_NOTIFY_CONNECTION, &HttpListenerCallbacks::OnConnection,
      listener.get(), MHD_OPTION_URI_LOG_CALLBACK,
      &HttpListenerCallbacks::OnRequestLine, listener.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &HttpListenerCallbacks::OnCompleted,
      listener.get(), MHD_OPTION_END);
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
