#include "serving/core/net/network_settings.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cstdlib>

#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {

namespace {

using inference::FAILED;
using inference::Status;
using inference::SUCCESS;

constexpr char kListenAddressVariable[] = "QUARVEL_LISTEN_ADDRESS";
constexpr char kDefaultListenHost[] = "0.0.0.0";
constexpr char kOpenInferenceVariable[] = "QUARVEL_OPEN_INFERENCE";

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The address family of a numeric host, AF_UNSPEC when `host` is not one.
int NumericHostFamily(const std::string& host) {
  addrinfo hints{};
  hints.ai_flags = AI_NUMERICHOST;
  hints.ai_family = AF_UNSPEC;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) {
    return AF_UNSPEC;
  }
  const int family = found->ai_family;
  freeaddrinfo(found);
  return family;
}

// "127.0.0.1" stays, "::1" and "[::1]" become "[::1]"; empty when `text` is
// no numeric address.
std::string ListenHost(const std::string& text) {
  std::string host = text;
  const bool bracketed =
      host.size() > 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  switch (NumericHostFamily(host)) {
    case AF_INET:
      return bracketed ? std::string() : host;
    case AF_INET6:
      return "[" + host + "]";
    default:
      return std::string();
  }
}

}  // namespace

Status ReadNetworkSettings(NetworkSettings* settings) {
  const std::string listen = Variable(kListenAddressVariable);
  settings->listen_host = kDefaultListenHost;
  if (!listen.empty()) {
    settings->listen_host = ListenHost(listen);
    if (settings->listen_host.empty()) {
      SERVING_LOG_ERROR << kListenAddressVariable << "=\"" << listen
                        << "\" is not a numeric IPv4 or IPv6 address (without "
                           "a port), such as 127.0.0.1 or ::1";
      return Status(FAILED);
    }
  }

  settings->tls_cert_file = Variable(kTlsCertFileVariable);
  settings->tls_key_file = Variable(kTlsKeyFileVariable);
  settings->tls_client_ca_file = Variable(kTlsClientCaFileVariable);
  if (settings->tls_cert_file.empty() != settings->tls_key_file.empty()) {
    SERVING_LOG_ERROR << "TLS needs both " << kTlsCertFileVariable << " and "
                      << kTlsKeyFileVariable << "; only "
                      << (settings->tls_cert_file.empty()
                              ? kTlsKeyFileVariable
                              : kTlsCertFileVariable)
                      << " is set";
    return Status(FAILED);
  }
  if (!settings->tls_client_ca_file.empty() && !settings->tls()) {
    SERVING_LOG_ERROR << kTlsClientCaFileVariable << " needs TLS: set "
                      << kTlsCertFileVariable << " and " << kTlsKeyFileVariable
                      << " as well";
    return Status(FAILED);
  }

  const std::string open_inference = Variable(kOpenInferenceVariable);
  if (open_inference != "" && open_inference != "on" &&
      open_inference != "off") {
    SERVING_LOG_ERROR << kOpenInferenceVariable << "=\"" << open_inference
                      << "\" is neither on nor off";
    return Status(FAILED);
  }
  settings->open_inference = open_inference == "on";
  return Status(SUCCESS);
}

std::string HostPort(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

}  // namespace serving
}  // namespace quarvel
