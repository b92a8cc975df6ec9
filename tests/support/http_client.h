// HTTP requests by libcurl to the daemon's HTTP listener on 127.0.0.1, for
// the tests of its REST routes.
#ifndef QUARVEL_TESTS_SUPPORT_HTTP_CLIENT_H_
#define QUARVEL_TESTS_SUPPORT_HTTP_CLIENT_H_

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace quarvel {
namespace testutil {

struct HttpReply {
  long status = 0;  // 0: no answer
  std::string body;
  std::string allow;  // the Allow header

  // The body as JSON; a discarded value when it is none.
  nlohmann::json json() const {
    return nlohmann::json::parse(body, nullptr, false);
  }
};

// One request to http://127.0.0.1:`port``path`, given up after a minute;
// with `body` (as application/json) when it is given.
HttpReply Http(int port, const std::string& method, const std::string& path,
               const std::optional<std::string>& body = std::nullopt);

inline HttpReply Get(int port, const std::string& path) {
  return Http(port, "GET", path);
}

}  // namespace testutil
}  // namespace quarvel

#endif  // QUARVEL_TESTS_SUPPORT_HTTP_CLIENT_H_
