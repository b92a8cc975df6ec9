#include "http/metrics_http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <thread>
#include <utility>

#include "qv_log.h"

namespace quarvel {
namespace inference {
namespace {

// A scraper sends its request at once; a client that has not done so, or
// that stops reading the answer, is dropped after this long.
constexpr int kClientTimeoutSeconds = 5;
// Enough for any scraper's request line and headers.
constexpr size_t kMaxRequestBytes = 8192;
constexpr char kMetricsPath[] = "/metrics";

std::string ErrnoText() { return std::strerror(errno); }

// Reads the request head (request line and headers); empty when the
// client closes, sends more than kMaxRequestBytes without one, or takes
// longer than kClientTimeoutSeconds over it (each read waits at most that
// long too, so a client that trickles bytes is dropped as well).
std::string ReadRequestHead(int fd) {
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::seconds(kClientTimeoutSeconds);
  std::string head;
  char chunk[1024];
  while (head.find("\r\n\r\n") == std::string::npos &&
         head.find("\n\n") == std::string::npos) {
    if (head.size() >= kMaxRequestBytes ||
        std::chrono::steady_clock::now() > deadline) {
      return std::string();
    }
    const ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return std::string();
    head.append(chunk, static_cast<size_t>(n));
  }
  return head;
}

void SendAll(int fd, const std::string& data) {
  for (size_t sent = 0; sent < data.size();) {
    const ssize_t n =
        send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client is gone or stalled: nothing to tell
    sent += static_cast<size_t>(n);
  }
}

const char* StatusText(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    default:
      return "Internal Server Error";
  }
}

std::string Response(const std::string& status, const std::string& type,
                     const std::string& body,
                     const std::string& extra_headers = "") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
         "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra_headers + "\r\n" + body;
}

}  // namespace

std::unique_ptr<MetricsHttpServer> MetricsHttpServer::Start(
    const std::string& host, uint16_t port, Renderer render,
    OtherPaths answer_other, std::string* error) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
    *error = "\"" + host + "\" is not an IPv4 address";
    return nullptr;
  }
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    *error = "cannot make a socket: " + ErrnoText();
    return nullptr;
  }
  // A restarted daemon may listen again at once, while connections of the
  // last one linger; a port another socket listens on is still refused.
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  socklen_t length = sizeof(address);
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
      listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) + ": " +
             ErrnoText();
    close(fd);
    return nullptr;
  }
  std::unique_ptr<MetricsHttpServer> server(new MetricsHttpServer(
      fd, ntohs(address.sin_port), std::move(render), std::move(answer_other)));
  try {
    // Detached: the server serves until the process ends.
    std::thread([raw = server.get()] { raw->Serve(); }).detach();
  } catch (const std::exception& e) {
    *error = std::string("cannot start the metrics thread: ") + e.what();
    close(fd);
    return nullptr;
  }
  return server;
}

MetricsHttpServer::MetricsHttpServer(int listen_fd, uint16_t port,
                                     Renderer render, OtherPaths answer_other)
    : listen_fd_(listen_fd),
      port_(port),
      render_(std::move(render)),
      answer_other_(std::move(answer_other)) {}

void MetricsHttpServer::Serve() {
  for (;;) {
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: say so, at most once a second, and
      // try again once the process may have some back.
      QV_LOG(kSubmoduleInference, kLogLevelError)
          << "cannot take a metrics connection: " << ErrnoText();
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    const timeval timeout{kClientTimeoutSeconds, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof(timeout));
    Answer(fd);
    close(fd);
  }
}

void MetricsHttpServer::Answer(int fd) {
  const std::string head = ReadRequestHead(fd);
  if (head.empty()) return;
  // "METHOD TARGET VERSION"; the target may carry a query.
  const size_t method_end = head.find(' ');
  const size_t target_end = head.find_first_of(" \r\n", method_end + 1);
  if (method_end == std::string::npos || target_end == std::string::npos) {
    SendAll(fd, Response("400 Bad Request", "text/plain", "bad request\n"));
    return;
  }
  const std::string method = head.substr(0, method_end);
  const std::string target =
      head.substr(method_end + 1, target_end - method_end - 1);
  const std::string path = target.substr(0, target.find('?'));
  if (path != kMetricsPath) {
    std::optional<HttpAnswer> answer;
    try {
      if (answer_other_) answer = answer_other_(path);
    } catch (const std::exception& e) {
      QV_LOG(kSubmoduleInference, kLogLevelError)
          << "cannot answer GET " << path << ": " << e.what();
      answer = HttpAnswer{500, "text/plain", "cannot answer\n"};
    }
    if (answer && method != "GET") {
      SendAll(fd, Response("405 Method Not Allowed", "text/plain",
                           "only GET is served\n", "Allow: GET\r\n"));
      return;
    }
    if (answer) {
      SendAll(fd, Response(std::to_string(answer->status) + " " +
                               StatusText(answer->status),
                           answer->content_type, answer->body));
      return;
    }
    SendAll(fd, Response("404 Not Found", "text/plain",
                         "metrics are at " + std::string(kMetricsPath) + "\n"));
    return;
  }
  if (method != "GET") {
    SendAll(fd, Response("405 Method Not Allowed", "text/plain",
                         "only GET is served\n", "Allow: GET\r\n"));
    return;
  }
  std::string body;
  try {
    body = render_();
  } catch (const std::exception& e) {
    QV_LOG(kSubmoduleInference, kLogLevelError)
        << "cannot render the metrics: " << e.what();
    SendAll(fd, Response("500 Internal Server Error", "text/plain",
                         "cannot render the metrics\n"));
    return;
  }
  SendAll(fd,
          Response("200 OK", "text/plain; version=0.0.4; charset=utf-8", body));
}

}  // namespace inference
}  // namespace quarvel
