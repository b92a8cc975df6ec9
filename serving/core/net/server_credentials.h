// The credentials the gRPC server accepts connections with: plaintext by
// default, TLS or mutual TLS when the settings name certificate files.
#ifndef QUARVEL_SERVING_CORE_NET_SERVER_CREDENTIALS_H_
#define QUARVEL_SERVING_CORE_NET_SERVER_CREDENTIALS_H_

#include <grpcpp/security/server_credentials.h>

#include <memory>

#include "qv_inference.h"
#include "serving/core/net/certificate_reloader.h"
#include "serving/core/net/network_settings.h"

namespace quarvel {
namespace serving {

// How often the TLS files are read again, so that certificates rotated on
// disk (a Kubernetes secret update, a renewal) are served without a restart.
inline constexpr unsigned int kCertificateRefreshSeconds = 5;

// Sets *credentials for `settings`. With TLS, every file is read and checked
// first (see CheckTlsFiles): a file that is missing, unreadable, not a
// regular file, larger than kMaxTlsFileBytes, holds no whole PEM
// certificate or key, or a key that does not belong to the certificate, is
// logged once as an error naming the file, and FAILED is returned. The
// credentials then reread the files every kCertificateRefreshSeconds (see
// CertificateReloader); a server must be destroyed before them. *reloader
// is that reloader, owned by the credentials (null without TLS), for other
// listeners to serve the same files from.
inference::Status MakeServerCredentials(
    const NetworkSettings& settings,
    std::shared_ptr<grpc::ServerCredentials>* credentials,
    CertificateReloader** reloader);

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_NET_SERVER_CREDENTIALS_H_
