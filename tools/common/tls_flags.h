// The --tls-* flags that the client and the load generator share.
#ifndef QUARVEL_TOOLS_COMMON_TLS_FLAGS_H_
#define QUARVEL_TOOLS_COMMON_TLS_FLAGS_H_

#include <CLI/CLI.hpp>

#include "tools/common/channel.h"

namespace quarvel {
namespace tools {

// Adds --tls-ca, --tls-cert, --tls-key and --tls-server-name to app, into
// *tls. Any of them turns TLS on; --tls-cert and --tls-key go together.
inline void AddTlsFlags(CLI::App& app, TlsOptions* tls) {
  app.add_option("--tls-ca", tls->ca_file,
                 "Use TLS, verifying the server by these PEM authorities "
                 "(default with another --tls flag: the system's)")
      ->check(CLI::ExistingFile);
  CLI::Option* cert =
      app.add_option("--tls-cert", tls->cert_file,
                     "Use TLS with this PEM client certificate (mutual TLS)")
          ->check(CLI::ExistingFile);
  CLI::Option* key = app.add_option("--tls-key", tls->key_file,
                                    "The PEM private key of --tls-cert")
                         ->check(CLI::ExistingFile);
  cert->needs(key);
  key->needs(cert);
  app.add_option("--tls-server-name", tls->server_name,
                 "Use TLS and verify the server's certificate for this name "
                 "instead of the address's host");
}

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_COMMON_TLS_FLAGS_H_
