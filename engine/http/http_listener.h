// The engine's HTTP listener: GET routes (the metrics, and whatever else
// the engine serves to HTTP clients) on one address, served by
// libmicrohttpd.
//
// prometheus-cpp's own exposer cannot run in the engine's process: its HTTP
// server (civetweb) starts its threads with a fixed 100 KiB stack, which
// glibc refuses in any process that loads libtorch, whose libraries' static
// thread-local storage alone is larger. libmicrohttpd starts its one thread
// with the default stack unless told otherwise, and this listener never
// tells it otherwise.
#ifndef QUARVEL_ENGINE_HTTP_LISTENER_H_
#define QUARVEL_ENGINE_HTTP_LISTENER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "http/http_connections.h"

struct MHD_Daemon;

namespace quarvel {
namespace inference {

// What a route answers.
struct HttpResponse {
  unsigned int status = 200;
  std::string content_type;
  std::string body;
};

// Answers GET requests on routes added to it, anything else with 404 (no
// route) or 405 (a route, but not GET). Before any route, the head is
// checked: a request target (path and query, as sent) longer than
// kMaxRequestTargetBytes gets 414, header fields of more than
// kMaxHeaderFieldsBytes in all get 431, and a path with an encoded NUL
// byte (%00), which would cut the decoded path short, gets 400; each of
// these closes the connection. A request that is not HTTP is closed without
// an answer.
//
// One thread, libmicrohttpd's, polls every connection without blocking on
// any: a client that connects and sends nothing, or stops half-way, holds
// only its own connection, never another client's answer. A connection is
// dropped after kClientTimeoutSeconds without a byte, and when a request's
// head has not arrived whole within kRequestHeadSeconds of the connection
// (or of the previous answer on it), however it trickles in. At most
// kMaxConnections are open at once: when a new connection takes the last
// place, the oldest one still receiving its head is dropped, so that the
// next client finds a place (http_connections.h).
class HttpListener {
 public:
  // Called on the listener's thread with the request's path (without its
  // query). It runs while no other request is answered, so it must be
  // quick; what it throws is caught and answered with 500.
  using Handler = std::function<HttpResponse(const std::string& path)>;

  static constexpr unsigned int kClientTimeoutSeconds = 5;
  static constexpr unsigned int kRequestHeadSeconds = 5;
  static constexpr unsigned int kMaxConnections = 64;
  // Enough for any scraper's request line and headers. Header fields count
  // as "name: value\r\n" each, whatever spaces the client put around the
  // value.
  static constexpr size_t kMaxRequestTargetBytes = 8192;
  static constexpr size_t kMaxHeaderFieldsBytes = 8192;

  // Listens on `host` (a dotted IPv4 address, or an IPv6 address in
  // brackets such as "[::1]") at `port`, 0 for any free
  // one, with no routes yet. Null, with the reason in `error`, when it
  // cannot.
  static std::unique_ptr<HttpListener> Start(const std::string& host,
                                             uint16_t port, std::string* error);

  // Stops listening; returns once no handler runs any more.
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Serves GET `path` with `handler` from now on: that path alone, or,
  // when `path` ends in '/', every path that starts with it (the longest
  // such prefix wins). A later route for the same path replaces the
  // earlier. May be called from any thread.
  void AddRoute(const std::string& path, Handler handler);

  // The port it listens on, the one the kernel chose for port 0.
  uint16_t port() const { return port_; }

  // The callbacks that libmicrohttpd calls.
  friend struct HttpListenerCallbacks;

 private:
  HttpListener() = default;

  // What the request for `method` and `path` gets (on the listener's
  // thread).
  HttpResponse Answer(const std::string& method, const std::string& path);

  // The handler for `path`, or null.
  Handler Find(const std::string& path) const;

  // Set once by Start, before any request, and constant after; the
  // daemon is owned and stopped by the destructor.
  MHD_Daemon* daemon_ = nullptr;
  uint16_t port_ = 0;

  // The open connections; libmicrohttpd's thread reports them.
  HttpConnections connections_{std::chrono::seconds(kRequestHeadSeconds),
                               kMaxConnections};

  mutable std::mutex routes_mutex_;
  // Guarded by routes_mutex_; a path ending in '/' is a prefix route.
  std::map<std::string, Handler> routes_;
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_HTTP_LISTENER_H_
