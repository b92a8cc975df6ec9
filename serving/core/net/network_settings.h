// Settings of the daemon's network face, read once from the environment at
// start. Each variable is named here once, with its default and the error a
// bad value gives. Every one is off, or keeps the command line's behaviour,
// when it is unset.
#ifndef QUARVEL_SERVING_CORE_NET_NETWORK_SETTINGS_H_
#define QUARVEL_SERVING_CORE_NET_NETWORK_SETTINGS_H_

#include <cstdint>
#include <string>

#include "qv_inference.h"

namespace quarvel {
namespace serving {

// The variables that name the TLS files, for messages about the files.
inline constexpr char kTlsCertFileVariable[] = "QUARVEL_TLS_CERT_FILE";
inline constexpr char kTlsKeyFileVariable[] = "QUARVEL_TLS_KEY_FILE";
inline constexpr char kTlsClientCaFileVariable[] = "QUARVEL_TLS_CLIENT_CA_FILE";

struct NetworkSettings {
  // QUARVEL_LISTEN_ADDRESS: the numeric IPv4 or IPv6 address the gRPC
  // server listens on, as written in the listening line: "0.0.0.0" (every
  // interface, the default), "127.0.0.1", "[::1]".
  std::string listen_host = "0.0.0.0";

  // QUARVEL_TLS_CERT_FILE and QUARVEL_TLS_KEY_FILE: the server's certificate
  // chain and private key, PEM. Both empty: plaintext.
  std::string tls_cert_file;
  std::string tls_key_file;
  // QUARVEL_TLS_CLIENT_CA_FILE: PEM certificates that client certificates
  // must chain to. Set: every client must present a valid certificate.
  std::string tls_client_ca_file;

  bool tls() const { return !tls_cert_file.empty(); }

  // QUARVEL_OPEN_INFERENCE: "on" serves the standard inference protocol's
  // gRPC service on the same port, with the same credentials, beside
  // QVService; "off" (the default) serves QVService, health and reflection
  // alone.
  bool open_inference = false;

  // QUARVEL_HTTP_ADDRESS, or its older name QUARVEL_METRICS_ADDRESS (both
  // set: they must agree): IPV4:PORT or [IPV6]:PORT of the HTTP listener
  // (metrics, model metadata and, with open_inference, the protocol's REST
  // routes). Port 0 takes any free port. Both unset or empty: no listener.
  std::string http_address;  // as written
  std::string http_host;     // "127.0.0.1", "[::1]"
  uint16_t http_port = 0;

  bool http() const { return !http_address.empty(); }
};

// Reads the variables above into *settings. A value that cannot be used is
// logged once as an error that names the variable and what was expected,
// and FAILED is returned: these settings decide who can reach the daemon,
// so none of them falls back to a default on a typo.
inference::Status ReadNetworkSettings(NetworkSettings* settings);

// host + ":" + port, with an IPv6 host in brackets already.
std::string HostPort(const std::string& host, int port);

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_NET_NETWORK_SETTINGS_H_
