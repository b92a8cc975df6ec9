// The daemon's HTTP listener: the metrics, the model's metadata and, with
// open inference on, the standard protocol's REST routes, on one address,
// served by libmicrohttpd (with GnuTLS for TLS).
//
// prometheus-cpp's own exposer cannot run in this process: its HTTP server
// (civetweb) starts its threads with a fixed 100 KiB stack, which glibc
// refuses in any process that loads libtorch, whose libraries' static
// thread-local storage alone is larger. libmicrohttpd starts its threads
// with the default stack unless told otherwise, and this listener never
// tells it otherwise.
#ifndef QUARVEL_SERVING_CORE_HTTP_HTTP_LISTENER_H_
#define QUARVEL_SERVING_CORE_HTTP_HTTP_LISTENER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "serving/core/http/http_connections.h"
#include "serving/core/net/tls_material.h"

struct MHD_Daemon;

namespace quarvel {
namespace serving {

// A request as a route sees it: the path without its query, and the body
// (empty for a route that takes none).
struct HttpRequest {
  std::string method;
  std::string path;
  std::string body;
};

// What a route answers.
struct HttpResponse {
  unsigned int status = 200;
  std::string content_type;
  std::string body;
  std::string allow = std::string();  // the Allow header, when not empty
};

// Answers requests on routes added to it, anything else with 404 (no
// route) or 405 (a route, but not a method it takes). Before any route, the
// head is checked: a request target (path and query, as sent) longer than
// kMaxRequestTargetBytes gets 414, header fields of more than
// kMaxHeaderFieldsBytes in all get 431, and a path with an encoded NUL
// byte (%00), which would cut the decoded path short, gets 400; each of
// these closes the connection. A body longer than kMaxBodyBytes gets 413,
// before more of it is read than the limit: at once when Content-Length
// announces it, else when the limit is passed. A request that is not HTTP
// is closed without an answer.
//
// Each connection has a thread of its own (libmicrohttpd's), so that a
// route that runs a model holds only its own connection: a client that
// connects and sends nothing, or stops half-way, or waits for a long
// inference, holds back no other client's answer. A connection is dropped
// after kClientTimeoutSeconds without a byte, and when a request's head has
// not arrived whole within kRequestHeadSeconds of the connection (or of
// the previous answer on it), however it trickles in. At most
// kMaxConnections are open at once: when a new connection takes the last
// place, the oldest one still receiving its head is dropped, so that the
// next client finds a place (http_connections.h).
//
// With TLS, every connection speaks TLS: each handshake serves the newest
// certificate and key its CertificateSource gives (the ones it was started
// with when it has none); with client authorities as well, a request from
// a client without a certificate that chains to them gets 403 and nothing
// else. One listener of a process serves TLS: GnuTLS's certificate
// callback carries no pointer of the listener's.
class HttpListener {
 public:
  // Called on the connection's thread; handlers of other connections may
  // run at the same time. What it throws is caught and answered with 500.
  using Handler = std::function<HttpResponse(const HttpRequest& request)>;
  // Gives a certificate set newer than the one numbered `known` (0 for
  // none): true with *files and its number; false when `known` is the
  // newest. Called during handshakes, on the connections' threads, so it
  // must be quick.
  using CertificateSource = std::function<bool(
      uint64_t known, uint64_t* generation, TlsFiles* files)>;

  static constexpr unsigned int kClientTimeoutSeconds = 5;
  static constexpr unsigned int kRequestHeadSeconds = 5;
  static constexpr unsigned int kMaxConnections = 64;
  // Enough for any scraper's request line and headers. Header fields count
  // as "name: value\r\n" each, whatever spaces the client put around the
  // value.
  static constexpr size_t kMaxRequestTargetBytes = 8192;
  static constexpr size_t kMaxHeaderFieldsBytes = 8192;
  // The largest request body: a JSON tensor of 64 MiB of text.
  static constexpr size_t kMaxBodyBytes = 64u << 20;

  // Listens on `host` (a dotted IPv4 address, or an IPv6 address in
  // brackets such as "[::1]") at `port`, 0 for any free one, with no routes
  // yet; in TLS when `tls` is not empty, with the set it gives for
  // generation 0 (checked by CheckTlsFiles already), its client
  // authorities, and from then on the newer sets it gives. Null, with the
  // reason in `error`, when it cannot.
  static std::unique_ptr<HttpListener> Start(const std::string& host,
                                             uint16_t port,
                                             CertificateSource tls,
                                             std::string* error);

  // Stops listening; returns once no handler runs any more.
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Serves `path` with `handler` from now on: that path alone, or, when
  // `path` ends in '/', every path that starts with it (the longest such
  // prefix wins). GET alone reaches it, and POST with its body as well
  // when `takes_body`. A later route for the same path replaces the
  // earlier. May be called from any thread.
  void AddRoute(const std::string& path, Handler handler,
                bool takes_body = false);

  // The port it listens on, the one the kernel chose for port 0.
  uint16_t port() const { return port_; }

  // The callbacks that libmicrohttpd calls.
  friend struct HttpListenerCallbacks;

 private:
  HttpListener() = default;

  struct Route {
    Handler handler;
    bool takes_body = false;
  };

  // What `request` gets (on its connection's thread), routed by `route`.
  HttpResponse Answer(const Route& route, const HttpRequest& request);

  // The route for `path`; one without a handler when there is none.
  Route Find(const std::string& path) const;

  // A certificate chain and key as GnuTLS serves them.
  struct ServedCertificate;
  // The newest set for a handshake, made from `source` when it has a newer
  // one; false when there is none at all.
  bool CurrentCertificate(const ServedCertificate** served);

  // Set once by Start, before any request, and constant after; the
  // daemon is owned and stopped by the destructor. The TLS text must
  // outlive it.
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;
  std::string client_authorities_;
  bool require_client_certificate_ = false;
  CertificateSource certificate_source_;

  std::mutex certificate_mutex_;
  // Guarded by certificate_mutex_: every set served, newest last; older
  // ones stay for handshakes that may still be using them.
  std::list<ServedCertificate> certificates_;
  uint64_t certificate_generation_ = 0;  // guarded by certificate_mutex_

  // The open connections; their threads report them.
  HttpConnections connections_{std::chrono::seconds(kRequestHeadSeconds),
                               kMaxConnections};

  mutable std::mutex routes_mutex_;
  // Guarded by routes_mutex_; a path ending in '/' is a prefix route.
  std::map<std::string, Route> routes_;
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_HTTP_HTTP_LISTENER_H_
