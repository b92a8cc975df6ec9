// The HTTP listener that hands the engine's metrics to scrapers.
//
// prometheus-cpp's own exposer cannot run in the engine's process: its HTTP
// server (civetweb) starts its threads with a fixed 100 KiB stack, which
// glibc refuses in any process that loads libtorch, whose libraries' static
// thread-local storage alone is larger. This listener runs on a thread with
// the default stack and serves the text prometheus-cpp renders.
#ifndef QUARVEL_ENGINE_METRICS_HTTP_SERVER_H_
#define QUARVEL_ENGINE_METRICS_HTTP_SERVER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/metadata_index.h"

namespace quarvel {
namespace inference {

// Answers GET /metrics with the text of `render`, other paths with what
// `answer_other` gives for them, anything else with 404 or 405, one connection
// at a time and each closed after its answer; a client that stalls is dropped
// after a few seconds, so it cannot hold off the next scrape for long. The
// listener and its thread live until the process ends.
class MetricsHttpServer {
 public:
  // The text of one scrape, in the Prometheus text format; called on the
  // server's thread.
  using Renderer = std::function<std::string()>;
  // The answer to a GET of another path (without query), or nullopt for
  // 404; called on the server's thread.
  using OtherPaths =
      std::function<std::optional<HttpAnswer>(const std::string& path)>;

  // Listens on `host` (a dotted IPv4 address) at `port`, 0 for any free
  // one. Null, with the reason in `error`, when it cannot.
  static std::unique_ptr<MetricsHttpServer> Start(const std::string& host,
                                                  uint16_t port,
                                                  Renderer render,
                                                  OtherPaths answer_other,
                                                  std::string* error);

  MetricsHttpServer(const MetricsHttpServer&) = delete;
  MetricsHttpServer& operator=(const MetricsHttpServer&) = delete;

  // The port it listens on, the one the kernel chose for port 0.
  uint16_t port() const { return port_; }

 private:
  MetricsHttpServer(int listen_fd, uint16_t port, Renderer render,
                    OtherPaths answer_other);

  // The server thread's loop: accepts and answers until the process ends.
  void Serve();
  void Answer(int fd);

  const int listen_fd_;
  const uint16_t port_;
  const Renderer render_;
  const OtherPaths answer_other_;
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_METRICS_HTTP_SERVER_H_
