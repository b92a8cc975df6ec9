/*
 * Turns environment variables into a NetworkSettings, stopping at the first value it cannot use.
 * ReadNetworkSettings settles the listen host, then the TLS file names, the inference switch and
 * last the HTTP address. Fields filled before a failure stay filled, so the struct is to be used
 * only after SUCCESS. An unset variable and an empty one count as the same. Only the form of
 * values and their combinations are checked: no file is opened and no socket is bound.
 */
#include "serving/core/net/network_settings.h"

#include <arpa/inet.h>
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
constexpr char kHttpAddressVariable[] = "QUARVEL_HTTP_ADDRESS";
constexpr char kOlderHttpAddressVariable[] = "QUARVEL_METRICS_ADDRESS";

std::string Variable(const char* name) {
  const char* value = std::getenv(name);
  // getenv gives null for an unset variable, and a std::string must not be built from null.
  return value == nullptr ? std::string() : std::string(value);
}

// The address family of a numeric host, AF_UNSPEC when `host` is not one.
int NumericHostFamily(const std::string& host) {
  addrinfo hints{};
  // Keeps getaddrinfo from resolving names: "localhost" fails at once instead of causing a lookup.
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

// Reads `text` as HOST:PORT, HOST a dotted IPv4 address or an IPv6 address
// in brackets, and PORT a decimal number up to 65535 (0 takes any free
// port). Gives why not, or empty. No bare port, host name or list: the
// listener listens on the one address the operator wrote and nothing more.
std::string ParseHttpAddress(const std::string& text,
                             NetworkSettings* settings) {
  // Splits at the last colon: "[::1]:8080" gives "[::1]" and "8080". Without brackets, "::1:8080"
  // gives the host "::1", which the dotted IPv4 check below refuses.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return "it has no \":PORT\"";
  const std::string host = text.substr(0, colon);
  const std::string port = text.substr(colon + 1);
  const bool bracketed =
      host.size() > 2 && host.front() == '[' && host.back() == ']';
  const int family =
      NumericHostFamily(bracketed ? host.substr(1, host.size() - 2) : host);
  // getaddrinfo takes "127.1" too; only the dotted quad is an address here.
  in_addr dotted;
  if (bracketed ? family != AF_INET6
                : inet_pton(AF_INET, host.c_str(), &dotted) != 1) {
    return "\"" + host +
           "\" is not an IPv4 address such as 127.0.0.1 nor an IPv6 address "
           "in brackets such as [::1]";
  }
  // Five digits at most keep strtoul far from overflow, and the digit loop refuses the signs and
  // spaces strtoul would accept. "65536" passes both and is stopped by the range check; "08080" is
  // read in base 10 as 8080.
  bool valid = !port.empty() && port.size() <= 5;
  for (const char c : port) valid = valid && c >= '0' && c <= '9';
  const unsigned long value =
      valid ? std::strtoul(port.c_str(), nullptr, 10) : 0;
  if (!valid || value > 65535) {
    return "\"" + port + "\" is not a port number from 0 to 65535";
  }
  // Written only once host and port have both passed. The host keeps its brackets, as HostPort
  // expects.
  settings->http_host = host;
  settings->http_port = static_cast<uint16_t>(value);
  return std::string();
}

// QUARVEL_HTTP_ADDRESS and its older name into *settings.
Status ReadHttpAddress(NetworkSettings* settings) {
  const std::string address = Variable(kHttpAddressVariable);
  const std::string older = Variable(kOlderHttpAddressVariable);
  // The comparison is of text, so two spellings of one address, such as "[::1]:80" and
  // "[0:0:0:0:0:0:0:1]:80", count as a disagreement.
  if (!address.empty() && !older.empty() && address != older) {
    SERVING_LOG_ERROR << kHttpAddressVariable << "=" << address << " and "
                      << kOlderHttpAddressVariable << "=" << older
                      << " disagree: they name the same HTTP listener; set "
                      << kHttpAddressVariable << " alone";
    return Status(FAILED);
  }
  // The name the error message blames. With both variables set and equal it is the newer one; with
  // neither set it goes unused, as the function returns before any parsing.
  const char* const variable =
      address.empty() ? kOlderHttpAddressVariable : kHttpAddressVariable;
  settings->http_address = address.empty() ? older : address;
  // http() tests http_address, so the assignment above has to come first.
  if (!settings->http()) return Status(SUCCESS);
  const std::string problem =
      ParseHttpAddress(settings->http_address, settings);
  if (!problem.empty()) {
    SERVING_LOG_ERROR << variable << "=\"" << settings->http_address
                      << "\" is not an address to listen on: " << problem
                      << "; expected IPV4:PORT or [IPV6]:PORT, e.g. "
                         "127.0.0.1:8080";
    return Status(FAILED);
  }
  return Status(SUCCESS);
}

}  // namespace

Status ReadNetworkSettings(NetworkSettings* settings) {
  const std::string listen = Variable(kListenAddressVariable);
  // Set even when the variable is absent, so a value already in *settings does not survive.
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
  // The two differ in emptiness exactly when one is set without the other.
  if (settings->tls_cert_file.empty() != settings->tls_key_file.empty()) {
    SERVING_LOG_ERROR << "TLS needs both " << kTlsCertFileVariable << " and "
                      << kTlsKeyFileVariable << "; only "
                      << (settings->tls_cert_file.empty()
                              ? kTlsKeyFileVariable
                              : kTlsCertFileVariable)
                      << " is set";
    return Status(FAILED);
  }
  // tls() looks at the certificate alone; the check above has made sure that the key is there too.
  if (!settings->tls_client_ca_file.empty() && !settings->tls()) {
    SERVING_LOG_ERROR << kTlsClientCaFileVariable << " needs TLS: set "
                      << kTlsCertFileVariable << " and " << kTlsKeyFileVariable
                      << " as well";
    return Status(FAILED);
  }

  const std::string open_inference = Variable(kOpenInferenceVariable);
  // The match is exact and case-sensitive: "ON", "1" and "true" are errors, while empty passes and
  // means off.
  if (open_inference != "" && open_inference != "on" &&
      open_inference != "off") {
    SERVING_LOG_ERROR << kOpenInferenceVariable << "=\"" << open_inference
                      << "\" is neither on nor off";
    return Status(FAILED);
  }
  settings->open_inference = open_inference == "on";
  return ReadHttpAddress(settings);
}

std::string HostPort(const std::string& host, int port) {
  // "[::1]" and 8080 give "[::1]:8080"; ListenHost and ParseHttpAddress both leave IPv6 hosts
  // bracketed, so neither family needs a case of its own.
  return host + ":" + std::to_string(port);
}

}  // namespace serving
}  // namespace quarvel
