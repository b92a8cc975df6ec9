#include "serving/core/http/http_listener.h"

#include <arpa/inet.h>
#include <gnutls/abstract.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {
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
  SERVING_LOG_WARNING << "HTTP listener: " << text;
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
  if (!response.allow.empty()) {
    MHD_add_response_header(reply, MHD_HTTP_HEADER_ALLOW,
                            response.allow.c_str());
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

// Whether the TLS peer of `connection` presented a certificate that chains
// to the client authorities the session trusts; *problem says why not.
bool ClientCertificateTrusted(MHD_Connection* connection,
                              std::string* problem) {
  const MHD_ConnectionInfo* info =
      MHD_get_connection_info(connection, MHD_CONNECTION_INFO_GNUTLS_SESSION);
  if (info == nullptr || info->tls_session == nullptr) {
    *problem = "the connection has no TLS session";
    return false;
  }
  auto session = static_cast<gnutls_session_t>(info->tls_session);
  unsigned int listed = 0;
  if (gnutls_certificate_get_peers(session, &listed) == nullptr ||
      listed == 0) {
    *problem = "the client sent no certificate";
    return false;
  }
  // As the gRPC port asks: a chain to the client authorities, and a
  // certificate made for clients.
  gnutls_typed_vdata_st purpose{
      GNUTLS_DT_KEY_PURPOSE_OID,
      reinterpret_cast<unsigned char*>(
          const_cast<char*>(GNUTLS_KP_TLS_WWW_CLIENT)),
      0};
  unsigned int verdict = 0;
  if (gnutls_certificate_verify_peers(session, &purpose, 1, &verdict) !=
          GNUTLS_E_SUCCESS ||
      verdict != 0) {
    *problem =
        "the client's certificate does not chain to the client authorities, "
        "or is not made for clients";
    return false;
  }
  return true;
}

// The one listener that serves TLS; GnuTLS's certificate callback finds it
// here.
std::atomic<HttpListener*> g_tls_listener{nullptr};

// The most certificates a served chain may hold.
constexpr unsigned int kMaxChainCertificates = 16;

// What libmicrohttpd keeps for a request to a route that takes a body,
// between its calls of OnRequest.
struct RequestState {
  // Set once the body is known to be too large; the rest of it is dropped.
  std::optional<HttpResponse> refusal;
  std::string body;
};

}  // namespace

struct HttpListener::ServedCertificate {
  ServedCertificate() = default;
  ServedCertificate(const ServedCertificate&) = delete;
  ServedCertificate& operator=(const ServedCertificate&) = delete;
  ~ServedCertificate() {
    for (unsigned int i = 0; i < count; ++i) gnutls_pcert_deinit(&chain[i]);
    if (key != nullptr) gnutls_privkey_deinit(key);
  }

  // Reads `files`' chain and key; false with *error when GnuTLS cannot.
  bool Read(const TlsFiles& files, std::string* error) {
    gnutls_datum_t chain_text{
        reinterpret_cast<unsigned char*>(
            const_cast<char*>(files.certificate_chain.data())),
        static_cast<unsigned int>(files.certificate_chain.size())};
    unsigned int read = kMaxChainCertificates;
    int result = gnutls_pcert_list_import_x509_raw(chain, &read, &chain_text,
                                                   GNUTLS_X509_FMT_PEM, 0);
    if (result < 0) {
      *error = std::string("GnuTLS cannot read the certificate chain: ") +
               gnutls_strerror(result);
      return false;
    }
    count = read;
    gnutls_datum_t key_text{
        reinterpret_cast<unsigned char*>(
            const_cast<char*>(files.private_key.data())),
        static_cast<unsigned int>(files.private_key.size())};
    result = gnutls_privkey_init(&key);
    if (result >= 0) {
      result = gnutls_privkey_import_x509_raw(key, &key_text,
                                              GNUTLS_X509_FMT_PEM, nullptr, 0);
    }
    if (result < 0) {
      *error = std::string("GnuTLS cannot read the private key: ") +
               gnutls_strerror(result);
      return false;
    }
    return true;
  }

  gnutls_pcert_st chain[kMaxChainCertificates] = {};
  unsigned int count = 0;
  gnutls_privkey_t key = nullptr;
};

bool HttpListener::CurrentCertificate(const ServedCertificate** served) {
  std::lock_guard<std::mutex> lock(certificate_mutex_);
  uint64_t generation = 0;
  TlsFiles files;
  if (certificate_source_ &&
      certificate_source_(certificate_generation_, &generation, &files)) {
    certificate_generation_ = generation;
    certificates_.emplace_back();
    std::string error;
    if (certificates_.back().Read(files, &error)) {
      SERVING_LOG_INFO << "the HTTP listener serves the rotated TLS "
                          "certificate to new connections";
    } else {
      // The source checked the files, so this is GnuTLS disagreeing with
      // OpenSSL; the set served before stays.
      certificates_.pop_back();
      SERVING_LOG_WARNING << "the HTTP listener keeps its TLS certificate: "
                          << error;
    }
  }
  if (certificates_.empty()) return false;
  *served = &certificates_.back();
  return true;
}

// The C callbacks, friends of HttpListener, run on the connections' threads
// (and OnConnection also on libmicrohttpd's accepting thread). Nothing may
// unwind through libmicrohttpd's frames, so they catch everything.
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
      SERVING_LOG_ERROR << "cannot keep an HTTP connection: " << e.what();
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
      SERVING_LOG_ERROR << "cannot keep an HTTP request's target: " << e.what();
    }
    return nullptr;
  }

  // A request's head has arrived (first call, *request_state null), a piece
  // of its body (*upload_data_size not 0), or its end. A route that takes
  // no body is answered at once, and a body it was sent is not waited for
  // (libmicrohttpd then closes the connection after the answer); one that
  // takes a body is answered once the body is in, or refused as soon as it
  // is known to be too large.
  static MHD_Result OnRequest(void* listener, MHD_Connection* connection,
                              const char* path, const char* method,
                              const char* /*version*/, const char* upload_data,
                              size_t* upload_data_size, void** request_state) {
    auto* self = static_cast<HttpListener*>(listener);
    try {
      auto* state = static_cast<RequestState*>(*request_state);
      if (state == nullptr) {
        HttpConnections::Connection* tracked = Tracked(connection);
        if (tracked != nullptr) self->connections_.HeadArrived(tracked);
        std::optional<HttpResponse> refusal =
            HeadRefusal(connection, tracked == nullptr ? "" : tracked->target);
        if (refusal) return Send(connection, *refusal, /*then_close=*/true);
        std::string problem;
        if (self->require_client_certificate_ &&
            !ClientCertificateTrusted(connection, &problem)) {
          return Send(connection,
                      HttpResponse{MHD_HTTP_FORBIDDEN, "application/json",
                                   "{\"error\":\"" + problem + "\"}\n"},
                      /*then_close=*/true);
        }
        const HttpListener::Route route = self->Find(path);
        const std::string verb = method;
        if (!route.takes_body || verb != MHD_HTTP_METHOD_POST) {
          HttpRequest request{verb, path, std::string()};
          return Send(connection, self->Answer(route, request));
        }
        const char* length = MHD_lookup_connection_value(
            connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
        if (length != nullptr &&
            std::strtoull(length, nullptr, 10) > HttpListener::kMaxBodyBytes) {
          return Send(connection, BodyTooLarge(), /*then_close=*/true);
        }
        *request_state = new RequestState();
        return MHD_YES;
      }
      if (*upload_data_size != 0) {
        const size_t size = *upload_data_size;
        *upload_data_size = 0;
        if (state->refusal) return MHD_YES;  // the rest is read and dropped
        if (state->body.size() + size > HttpListener::kMaxBodyBytes) {
          state->refusal = BodyTooLarge();
          state->body = std::string();
          return MHD_YES;
        }
        state->body.append(upload_data, size);
        return MHD_YES;
      }
      if (state->refusal) {
        return Send(connection, *state->refusal, /*then_close=*/true);
      }
      HttpRequest request{method, path, std::move(state->body)};
      return Send(connection, self->Answer(self->Find(path), request));
    } catch (const std::exception& e) {
      // Only allocation (or, in theory, a lock) can fail here; closing the
      // connection is all that is left to do.
      SERVING_LOG_ERROR << "cannot answer an HTTP request: " << e.what();
      return MHD_NO;
    }
  }

  static HttpResponse BodyTooLarge() {
    return HttpResponse{MHD_HTTP_CONTENT_TOO_LARGE, "application/json",
                        "{\"error\":\"the request body is larger than the " +
                            std::to_string(HttpListener::kMaxBodyBytes) +
                            " bytes served\"}\n"};
  }

  // GnuTLS asks, for each handshake, what certificate to serve.
  static int OnCertificateRequest(
      gnutls_session_t /*session*/, const gnutls_datum_t* /*requested_cas*/,
      int /*requested_count*/, const gnutls_pk_algorithm_t* /*algorithms*/,
      int /*algorithm_count*/, gnutls_pcert_st** chain,
      unsigned int* chain_length, gnutls_privkey_t* key) {
    HttpListener* listener = g_tls_listener.load();
    const HttpListener::ServedCertificate* served = nullptr;
    try {
      if (listener == nullptr || !listener->CurrentCertificate(&served)) {
        return -1;
      }
    } catch (const std::exception& e) {
      SERVING_LOG_ERROR << "cannot serve a TLS certificate: " << e.what();
      return -1;
    }
    *chain = const_cast<gnutls_pcert_st*>(served->chain);
    *chain_length = served->count;
    *key = served->key;
    return 0;
  }

  // A request's answer has gone (or the request ended otherwise).
  static void OnCompleted(void* listener, MHD_Connection* connection,
                          void** request_state,
                          MHD_RequestTerminationCode /*why*/) {
    delete static_cast<RequestState*>(*request_state);
    *request_state = nullptr;
    HttpConnections::Connection* tracked = Tracked(connection);
    if (tracked != nullptr) {
      static_cast<HttpListener*>(listener)->connections_.AnswerSent(tracked);
    }
  }
};

std::unique_ptr<HttpListener> HttpListener::Start(const std::string& host,
                                                  uint16_t port,
                                                  CertificateSource tls,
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
  // A thread per connection, started by libmicrohttpd's accepting thread.
  // No MHD_OPTION_THREAD_STACK_SIZE: the threads get the default stack. The
  // logger comes first, so that it also hears about the other options.
  unsigned int flags = MHD_USE_THREAD_PER_CONNECTION |
                       MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_ERROR_LOG;
  if (tls) {
    flags |= MHD_USE_TLS;
    TlsFiles files;
    HttpListener* expected = nullptr;
    bool ready = false;
    if (!tls(0, &listener->certificate_generation_, &files)) {
      *error = "no TLS certificate to serve";
    } else if (!listener->certificates_.emplace_back().Read(files, error)) {
      // *error says why.
    } else if (!g_tls_listener.compare_exchange_strong(expected,
                                                       listener.get())) {
      *error = "another HTTP listener of this process serves TLS";
    } else {
      ready = true;
    }
    if (!ready) {
      close(fd);
      return nullptr;
    }
    listener->client_authorities_ = files.client_authorities;
    listener->require_client_certificate_ = !files.client_authorities.empty();
    listener->certificate_source_ = std::move(tls);
  }
  // libmicrohttpd takes the TLS options only with MHD_USE_TLS; without it
  // they are left out by ending the list early. The certificate comes from
  // the callback, so that a rotated one is served without a restart.
  const MHD_OptionItem tls_options[] = {
      {MHD_OPTION_HTTPS_CERT_CALLBACK, 0,
       reinterpret_cast<void*>(&HttpListenerCallbacks::OnCertificateRequest)},
      {listener->require_client_certificate_ ? MHD_OPTION_HTTPS_MEM_TRUST
                                             : MHD_OPTION_END,
       0, const_cast<char*>(listener->client_authorities_.c_str())},
      {MHD_OPTION_END, 0, nullptr},
  };
  const MHD_OptionItem no_options[] = {{MHD_OPTION_END, 0, nullptr}};
  listener->daemon_ = MHD_start_daemon(
      flags, 0,
      /*apc=*/nullptr, nullptr, &HttpListenerCallbacks::OnRequest,
      listener.get(), MHD_OPTION_EXTERNAL_LOGGER, &LogLibraryMessage, nullptr,
      MHD_OPTION_LISTEN_SOCKET, fd, MHD_OPTION_CONNECTION_TIMEOUT,
      kClientTimeoutSeconds, MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
      MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemoryBytes,
      MHD_OPTION_NOTIFY_CONNECTION, &HttpListenerCallbacks::OnConnection,
      listener.get(), MHD_OPTION_URI_LOG_CALLBACK,
      &HttpListenerCallbacks::OnRequestLine, listener.get(),
      MHD_OPTION_NOTIFY_COMPLETED, &HttpListenerCallbacks::OnCompleted,
      listener.get(), MHD_OPTION_ARRAY,
      listener->certificate_source_ ? tls_options : no_options, MHD_OPTION_END);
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

HttpListener::~HttpListener() {
  if (daemon_ != nullptr) MHD_stop_daemon(daemon_);
  HttpListener* self = this;
  g_tls_listener.compare_exchange_strong(self, nullptr);
}

void HttpListener::AddRoute(const std::string& path, Handler handler,
                            bool takes_body) {
  std::lock_guard<std::mutex> lock(routes_mutex_);
  routes_[path] = Route{std::move(handler), takes_body};
}

HttpListener::Route HttpListener::Find(const std::string& path) const {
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
  return Route();
}

HttpResponse HttpListener::Answer(const Route& route,
                                  const HttpRequest& request) {
  if (!route.handler) {
    return {MHD_HTTP_NOT_FOUND, "text/plain",
            "no such path: " + request.path + "\n"};
  }
  if (request.method != MHD_HTTP_METHOD_GET &&
      !(route.takes_body && request.method == MHD_HTTP_METHOD_POST)) {
    HttpResponse refusal{MHD_HTTP_METHOD_NOT_ALLOWED, "text/plain",
                         route.takes_body ? "only GET and POST are served\n"
                                          : "only GET is served\n"};
    refusal.allow = route.takes_body ? "GET, POST" : "GET";
    return refusal;
  }
  try {
    return route.handler(request);
  } catch (const std::exception& e) {
    SERVING_LOG_ERROR << "cannot answer " << request.method << " "
                      << request.path << ": " << e.what();
    return {MHD_HTTP_INTERNAL_SERVER_ERROR, "text/plain",
            "cannot answer " + request.method + " " + request.path + "\n"};
  }
}

}  // namespace serving
}  // namespace quarvel
