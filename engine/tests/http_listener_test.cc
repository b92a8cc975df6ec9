// The engine's HTTP listener over real connections on 127.0.0.1: its
// routes, its refusals and limits, and clients that connect and say
// nothing.
#include "http/http_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine_test_support.h"

namespace quarvel {
namespace inference {
namespace test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::unique_ptr<HttpListener> StartOnLoopback() {
  std::string error;
  std::unique_ptr<HttpListener> listener =
      HttpListener::Start("127.0.0.1", 0, &error);
  EXPECT_NE(listener, nullptr) << error;
  return listener;
}

HttpResponse Text(const std::string& body) {
  return HttpResponse{200, "text/plain", body};
}

std::string Get(const std::string& target) {
  return "GET " + target + " HTTP/1.0\r\n\r\n";
}

// The body of an HTTP response: what follows the blank line.
std::string BodyOf(const std::string& response) {
  const size_t end = response.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : response.substr(end + 4);
}

// Whether the peer of `fd` has closed it (or reset it), looking without
// waiting.
bool ClosedByPeer(int fd) {
  char byte;
  const ssize_t n = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Waits up to `limit` for the peer of `fd` to close it.
bool ClosedByPeerWithin(int fd, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    if (poll(&entry, 1, 100) > 0 && ClosedByPeer(fd)) return true;
  }
  return false;
}

// Exact and prefix routes, the longest prefix first; what is not a route,
// not GET, or too large is refused with its status, and a handler that
// throws gets 500 while the listener goes on.
TEST(HttpListenerTest, AnswersEachRequestByItsRoute) {
  const std::unique_ptr<HttpListener> listener = StartOnLoopback();
  ASSERT_NE(listener, nullptr);
  listener->AddRoute("/metrics",
                     [](const std::string&) { return Text("metrics"); });
  listener->AddRoute("/v2/models/", [](const std::string& path) {
    return Text("models " + path);
  });
  listener->AddRoute("/v2/models/a/", [](const std::string& path) {
    return Text("model a " + path);
  });
  listener->AddRoute("/broken", [](const std::string&) -> HttpResponse {
    throw std::runtime_error("out of luck");
  });
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;  // the whole body; not checked when empty
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: a\r\nAccept: */*\r\n\r\n",
       "HTTP/1.1 200 OK", "metrics"},
      {Get("/metrics?debug=1"), "HTTP/1.1 200 OK", "metrics"},
      {"GET /metrics HTTP/1.0\n\n", "HTTP/1.1 200 OK", "metrics"},
      {Get("/v2/models/digits"), "HTTP/1.1 200 OK", "models /v2/models/digits"},
      {Get("/v2/models/a/versions/1"), "HTTP/1.1 200 OK",
       "model a /v2/models/a/versions/1"},
      {Get("/v2/models/ab"), "HTTP/1.1 200 OK", "models /v2/models/ab"},
      {Get("/v2/models"), "HTTP/1.1 404 Not Found",
       "no such path: /v2/models\n"},
      {Get("/"), "HTTP/1.1 404 Not Found", ""},
      {Get("/metrics/x"), "HTTP/1.1 404 Not Found", ""},
      {"POST /metrics HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "only GET is served\n"},
      {"POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 405 Method Not Allowed", ""},
      {"HEAD /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", ""},
      {Get("/broken"), "HTTP/1.1 500 Internal Server Error", ""},
      {"nonsense\r\n\r\n", "", ""},  // closed without an answer
      {"GET /metrics HTTP/1.0\r\nX: " +
           std::string(HttpListener::kMaxRequestHeadBytes / 2, 'x') +
           "\r\n\r\n",
       "HTTP/1.1 200 OK", "metrics"},
  };
  for (const Case& c : cases) {
    const std::string response = HttpExchange(listener->port(), c.request);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status_line)
        << c.request.substr(0, 80);
    if (!c.body.empty()) {
      EXPECT_EQ(BodyOf(response), c.body) << c.request.substr(0, 80);
    }
  }
  // A head that does not fit is answered 431. The listener closes the
  // connection with the rest of that head still unread, and the kernel then
  // resets it, which may throw away an answer not yet sent: so the client
  // sees the 431 or nothing, and the listener goes on either way.
  const std::string too_large = HttpExchange(
      listener->port(),
      "GET /metrics HTTP/1.0\r\nX: " +
          std::string(HttpListener::kMaxRequestHeadBytes * 2, 'x') +
          "\r\n\r\n");
  if (!too_large.empty()) {
    EXPECT_THAT(too_large,
                StartsWith("HTTP/1.1 431 Request Header Fields Too Large\r\n"));
  }
  EXPECT_EQ(BodyOf(HttpExchange(listener->port(), Get("/metrics"))), "metrics");
  EXPECT_THAT(
      HttpExchange(listener->port(), "DELETE /metrics HTTP/1.0\r\n\r\n"),
      HasSubstr("\r\nAllow: GET\r\n"));
  EXPECT_EQ(HttpExchange(listener->port(), ""), "");
}

// Clients that connect and send nothing, or half a request line, hold no
// one else's answer: a request is answered while they are still connected,
// and they are dropped after the client timeout.
TEST(HttpListenerTest, SilentClientsHoldBackNoAnswer) {
  const std::unique_ptr<HttpListener> listener = StartOnLoopback();
  ASSERT_NE(listener, nullptr);
  listener->AddRoute("/metrics",
                     [](const std::string&) { return Text("metrics"); });
  std::vector<int> silent;
  for (int i = 0; i < 20; ++i) {
    const int fd = ConnectToLoopback(listener->port());
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  ASSERT_EQ(send(silent[0], "GET /met", 8, MSG_NOSIGNAL), 8);

  EXPECT_EQ(BodyOf(HttpExchange(listener->port(), Get("/metrics"))), "metrics");
  for (const int fd : silent) EXPECT_FALSE(ClosedByPeer(fd));

  for (const int fd : silent) {
    EXPECT_TRUE(ClosedByPeerWithin(
        fd, std::chrono::seconds(4 * HttpListener::kClientTimeoutSeconds)));
    close(fd);
  }
  EXPECT_EQ(BodyOf(HttpExchange(listener->port(), Get("/metrics"))), "metrics");
}

// Once destroyed it listens no more, and the port is free for the next.
TEST(HttpListenerTest, StopsListeningWhenDestroyed) {
  std::unique_ptr<HttpListener> listener = StartOnLoopback();
  ASSERT_NE(listener, nullptr);
  const uint16_t port = listener->port();
  listener.reset();
  EXPECT_EQ(ConnectToLoopback(port), -1);
  std::string error;
  EXPECT_NE(HttpListener::Start("127.0.0.1", port, &error), nullptr) << error;
}

// What cannot be listened on is refused with its reason.
TEST(HttpListenerTest, RefusesWhatItCannotListenOn) {
  const std::unique_ptr<HttpListener> first = StartOnLoopback();
  ASSERT_NE(first, nullptr);
  std::string error;
  EXPECT_EQ(HttpListener::Start("127.0.0.1", first->port(), &error), nullptr);
  EXPECT_THAT(error, StartsWith("cannot listen on 127.0.0.1:" +
                                std::to_string(first->port())));
  EXPECT_THAT(error, HasSubstr("in use"));
  EXPECT_EQ(HttpListener::Start("localhost", 0, &error), nullptr);
  EXPECT_EQ(error,
            "\"localhost\" is not an IPv4 address or an IPv6 address in "
            "brackets");
}

}  // namespace
}  // namespace test
}  // namespace inference
}  // namespace quarvel
