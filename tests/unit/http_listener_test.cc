// The daemon's HTTP listener over real connections on 127.0.0.1: its
// routes, its refusals and limits, and clients that connect and say
// nothing.
#include "serving/core/http/http_listener.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "raw_http2.h"
#include "test_support.h"

namespace quarvel {
namespace serving {
namespace {

using testutil::ConnectToLoopback;
using testutil::HttpExchange;

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::unique_ptr<HttpListener> StartOnLoopback() {
  std::string error;
  std::unique_ptr<HttpListener> listener =
      HttpListener::Start("127.0.0.1", 0, nullptr, &error);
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
                     [](const HttpRequest&) { return Text("metrics"); });
  listener->AddRoute("/v2/models/", [](const HttpRequest& request) {
    return Text("models " + request.path);
  });
  listener->AddRoute("/v2/models/a/", [](const HttpRequest& request) {
    return Text("model a " + request.path);
  });
  listener->AddRoute("/broken", [](const HttpRequest&) -> HttpResponse {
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
           std::string(HttpListener::kMaxHeaderFieldsBytes / 2, 'x') +
           "\r\n\r\n",
       "HTTP/1.1 200 OK", "metrics"},
      // A decoded NUL would cut the path short, to a route's path.
      {Get("/v2/models/identity%00junk"), "HTTP/1.1 400 Bad Request",
       "the path holds an encoded NUL byte (%00)\n"},
      {Get("/metrics%00"), "HTTP/1.1 400 Bad Request", ""},
      {Get("/metrics?x=%00"), "HTTP/1.1 200 OK", "metrics"},
      {Get("/v2/models/" + std::string(8000, 'n')), "HTTP/1.1 200 OK",
       "models /v2/models/" + std::string(8000, 'n')},
  };
  for (const Case& c : cases) {
    const std::string response = HttpExchange(listener->port(), c.request);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status_line)
        << c.request.substr(0, 80);
    if (!c.body.empty()) {
      EXPECT_EQ(BodyOf(response), c.body) << c.request.substr(0, 80);
    }
  }
  // A head far larger than the limits does not fit the connection's
  // memory. The listener closes the connection with the rest of that head
  // still unread, and the kernel then resets it, which may throw away an
  // answer not yet sent: so the client sees a refusal or nothing, and the
  // listener goes on either way.
  const std::string too_large = HttpExchange(
      listener->port(),
      "GET /metrics HTTP/1.0\r\nX: " +
          std::string(HttpListener::kMaxHeaderFieldsBytes * 8, 'x') +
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

// A route that takes a body gets it whole, GET and POST alone reach it, and
// a body past the limit is refused with 413: at once when its length is
// announced, and once the limit is passed when it is sent in chunks.
TEST(HttpListenerTest, HandsBodiesToRoutesThatTakeThem) {
  const std::unique_ptr<HttpListener> listener = StartOnLoopback();
  ASSERT_NE(listener, nullptr);
  listener->AddRoute(
      "/echo/",
      [](const HttpRequest& request) {
        return Text(request.method + " " + request.path + " " + request.body);
      },
      /*takes_body=*/true);
  const std::string chunk(1 << 20, 'c');
  std::string chunked_too_large =
      "POST /echo/x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
      "Connection: close\r\n\r\n";
  for (size_t sent = 0; sent <= HttpListener::kMaxBodyBytes;
       sent += chunk.size()) {
    chunked_too_large += "100000\r\n" + chunk + "\r\n";
  }
  chunked_too_large += "0\r\n\r\n";
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  const Case cases[] = {
      {"POST /echo/x HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n"
       "Connection: close\r\n\r\nhello",
       "HTTP/1.1 200 OK", "POST /echo/x hello"},
      {"POST /echo/y HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n"
       "Connection: close\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK", "POST /echo/y abcde"},
      {Get("/echo/z"), "HTTP/1.1 200 OK", "GET /echo/z "},
      {"PUT /echo/z HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "only GET and POST are served\n"},
      {"POST /echo/x HTTP/1.1\r\nHost: a\r\nContent-Length: " +
           std::to_string(HttpListener::kMaxBodyBytes + 1) + "\r\n\r\n",
       "HTTP/1.1 413 Content Too Large", ""},
      {chunked_too_large, "HTTP/1.1 413 Content Too Large", ""},
  };
  for (const Case& c : cases) {
    const std::string response = HttpExchange(listener->port(), c.request);
    EXPECT_EQ(response.substr(0, response.find("\r\n")), c.status_line)
        << c.request.substr(0, 80);
    if (!c.body.empty()) {
      EXPECT_EQ(BodyOf(response), c.body) << c.request.substr(0, 80);
    }
  }
}

// Each head, at and around the limits on its target and its header
// fields, is answered: routed up to each limit, and refused past it with
// 414 or 431 (and the connection closed). A head just short of what fits
// the connection's memory was once closed without a word.
TEST(HttpListenerTest, EveryHeadAroundTheLimitsIsAnswered) {
  const std::unique_ptr<HttpListener> listener = StartOnLoopback();
  ASSERT_NE(listener, nullptr);
  listener->AddRoute("/m/", [](const HttpRequest&) { return Text("m"); });
  const std::string ok = "HTTP/1.1 200 OK";
  const std::string target_too_long = "HTTP/1.1 414 URI Too Long";
  const std::string fields_too_large =
      "HTTP/1.1 431 Request Header Fields Too Large";
  // "X: <value>\r\n" of `bytes` in all.
  const auto field = [](size_t bytes) {
    return "X: " + std::string(bytes - 5, 'x') + "\r\n";
  };
  const size_t max_target = HttpListener::kMaxRequestTargetBytes;
  const size_t max_fields = HttpListener::kMaxHeaderFieldsBytes;
  const std::string host = "Host: a\r\n";  // 9 bytes of fields
  for (size_t target = max_target - 400; target <= max_target + 400; ++target) {
    for (const size_t fields : {host.size(), max_fields}) {
      const std::string request =
          "GET /m/" + std::string(target - 3, 't') + " HTTP/1.1\r\n" + host +
          (fields > host.size() ? field(fields - host.size()) : "") + "\r\n";
      const std::string response = HttpExchange(listener->port(), request);
      const std::string status = response.substr(0, response.find("\r\n"));
      ASSERT_EQ(status, target <= max_target ? ok : target_too_long)
          << "target " << target << ", fields " << fields;
      if (target > max_target) {
        EXPECT_THAT(response, HasSubstr("\r\nConnection: close\r\n"));
        EXPECT_EQ(BodyOf(response), "the request target has " +
                                        std::to_string(target) +
                                        " bytes, more than the 8192 served\n");
      }
    }
  }
  for (size_t fields = max_fields - 400; fields <= max_fields + 400; ++fields) {
    for (const size_t target : {size_t{3}, max_target}) {
      const std::string request = "GET /m/" + std::string(target - 3, 't') +
                                  " HTTP/1.1\r\n" + host +
                                  field(fields - host.size()) + "\r\n";
      const std::string response = HttpExchange(listener->port(), request);
      const std::string status = response.substr(0, response.find("\r\n"));
      ASSERT_EQ(status, fields <= max_fields ? ok : fields_too_large)
          << "target " << target << ", fields " << fields;
    }
  }
}

// Clients that connect and send nothing, or half a request line, hold no
// one else's answer: a request is answered while they are still connected,
// and they are dropped after the client timeout.
TEST(HttpListenerTest, SilentClientsHoldBackNoAnswer) {
  const std::unique_ptr<HttpListener> listener = StartOnLoopback();
  ASSERT_NE(listener, nullptr);
  listener->AddRoute("/metrics",
                     [](const HttpRequest&) { return Text("metrics"); });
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

// Sends `bytes` on `fd`, ignoring a connection the listener has closed.
void Trickle(int fd, const std::string& bytes) {
  send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// The descriptors this process has open.
size_t OpenDescriptors() {
  size_t count = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

// A head that trickles in, a byte at a time well within the client
// timeout, is cut off once it has taken longer than its time.
TEST(HttpListenerTest, AHeadThatTricklesIsCutOff) {
  const std::unique_ptr<HttpListener> listener = StartOnLoopback();
  ASSERT_NE(listener, nullptr);
  listener->AddRoute("/metrics",
                     [](const HttpRequest&) { return Text("metrics"); });
  const int fd = ConnectToLoopback(listener->port());
  ASSERT_GE(fd, 0);
  const auto start = std::chrono::steady_clock::now();
  const auto head_time =
      std::chrono::seconds(HttpListener::kRequestHeadSeconds);
  Trickle(fd, "GET /metrics HTTP/1.1\r\nX: ");
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() - start < 3 * head_time) {
    Trickle(fd, "x");
    closed = ClosedByPeerWithin(fd, std::chrono::seconds(1));
  }
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  close(fd);
  EXPECT_TRUE(closed);
  EXPECT_GE(took, HttpListener::kRequestHeadSeconds - 1.0);
  EXPECT_LE(took, HttpListener::kRequestHeadSeconds + 2.0);
}

// kMaxConnections clients that each trickle a request head keep no one
// out: each new connection that takes the last place drops the oldest one
// still receiving its head, so a scraper is answered at once, and the rest
// go when their heads' time is up. The listener keeps no descriptor of
// theirs after.
TEST(HttpListenerTest, TricklingClientsLeaveRoomForOthers) {
  const std::unique_ptr<HttpListener> listener = StartOnLoopback();
  ASSERT_NE(listener, nullptr);
  listener->AddRoute("/metrics",
                     [](const HttpRequest&) { return Text("metrics"); });
  const size_t idle_descriptors = OpenDescriptors();
  const auto start = std::chrono::steady_clock::now();
  std::vector<int> tricklers;
  for (unsigned int i = 0; i < HttpListener::kMaxConnections; ++i) {
    const int fd = ConnectToLoopback(listener->port());
    ASSERT_GE(fd, 0);
    Trickle(fd, "GET /metrics HTTP/1.1\r\nX: ");
    tricklers.push_back(fd);
  }
  EXPECT_EQ(BodyOf(HttpExchange(listener->port(), Get("/metrics"),
                                std::chrono::seconds(3))),
            "metrics");
  size_t closed_early = 0;
  for (const int fd : tricklers) closed_early += ClosedByPeer(fd) ? 1 : 0;
  EXPECT_LE(closed_early, 2u);

  const auto head_time =
      std::chrono::seconds(HttpListener::kRequestHeadSeconds);
  std::vector<bool> closed(tricklers.size(), false);
  size_t closed_count = 0;
  while (closed_count < tricklers.size() &&
         std::chrono::steady_clock::now() - start <
             head_time + std::chrono::seconds(3)) {
    for (size_t i = 0; i < tricklers.size(); ++i) {
      if (closed[i]) continue;
      Trickle(tricklers[i], "x");
      closed[i] = ClosedByPeer(tricklers[i]);
      closed_count += closed[i] ? 1 : 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_EQ(closed_count, tricklers.size());
  for (const int fd : tricklers) close(fd);
  EXPECT_EQ(BodyOf(HttpExchange(listener->port(), Get("/metrics"))), "metrics");
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (OpenDescriptors() > idle_descriptors &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(OpenDescriptors(), idle_descriptors);
}

// Once destroyed it listens no more, and the port is free for the next.
TEST(HttpListenerTest, StopsListeningWhenDestroyed) {
  std::unique_ptr<HttpListener> listener = StartOnLoopback();
  ASSERT_NE(listener, nullptr);
  const uint16_t port = listener->port();
  listener.reset();
  EXPECT_EQ(ConnectToLoopback(port), -1);
  std::string error;
  EXPECT_NE(HttpListener::Start("127.0.0.1", port, nullptr, &error), nullptr)
      << error;
}

// What cannot be listened on is refused with its reason.
TEST(HttpListenerTest, RefusesWhatItCannotListenOn) {
  const std::unique_ptr<HttpListener> first = StartOnLoopback();
  ASSERT_NE(first, nullptr);
  std::string error;
  EXPECT_EQ(HttpListener::Start("127.0.0.1", first->port(), nullptr, &error),
            nullptr);
  EXPECT_THAT(error, StartsWith("cannot listen on 127.0.0.1:" +
                                std::to_string(first->port())));
  EXPECT_THAT(error, HasSubstr("in use"));
  EXPECT_EQ(HttpListener::Start("localhost", 0, nullptr, &error), nullptr);
  EXPECT_EQ(error,
            "\"localhost\" is not an IPv4 address or an IPv6 address in "
            "brackets");
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
