// What the client and the bench find out about TLS on their own side before
// they connect, and what they can tell afterwards from how a connection
// failed: gRPC reports a refused handshake only as "Socket closed", which
// does not say whose side gave up, nor why.
#ifndef QUARVEL_TOOLS_COMMON_TLS_CHECK_H_
#define QUARVEL_TOOLS_COMMON_TLS_CHECK_H_

#include <grpcpp/grpcpp.h>

#include <string>

#include "absl/status/status.h"
#include "tools/common/channel.h"

namespace quarvel {
namespace tools {

// Reads the --tls-* files: each must hold PEM certificates (the key file
// an unencrypted PEM private key), and the --tls-key must belong to the
// --tls-cert. The error names the flag and the file, and for a mismatch
// both files; it never quotes a key.
absl::Status CheckTlsFiles(const TlsOptions& tls);

// For a call that failed because the connection did, a short guess at the
// likely cause that `tls` and the message point to, such as "the server
// may expect TLS: try --tls-ca"; empty when there is no good guess.
std::string ConnectionFailureHint(const TlsOptions& tls,
                                  const grpc::Status& status);

// status's message with the hint after it, in parentheses, when there is
// one.
std::string MessageWithHint(const TlsOptions& tls, const grpc::Status& status);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_COMMON_TLS_CHECK_H_
