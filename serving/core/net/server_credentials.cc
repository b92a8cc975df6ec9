/*
 * Chooses between plaintext and TLS credentials for the gRPC server, checking the TLS files with
 * OpenSSL before gRPC sees them. MakeServerCredentials runs CheckFiles, which parses the
 * certificate, the key and any client CA file, then drops the parsed objects. Only the paths go on
 * to gRPC's file watcher, which loads the files itself and rereads them while the server runs, so
 * CheckFiles speaks for their content at start only.
 */
#include "serving/core/net/server_credentials.h"

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {

namespace {

using inference::FAILED;
using inference::Status;
using inference::SUCCESS;

// These deleters let unique_ptr free OpenSSL objects on every early return below.
struct BioCloser {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Freer {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFreer {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioCloser>;
using X509Ptr = std::unique_ptr<X509, X509Freer>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFreer>;

// Opens `path` for reading; null after logging why, naming the variable
// that named the file.
BioPtr OpenPem(const char* variable, const std::string& path) {
  // Cleared first so that a failure that sets no errno is logged as "unknown error", not with the
  // reason of some earlier call.
  errno = 0;
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (!bio) {
    SERVING_LOG_ERROR << "TLS file \"" << path << "\" (" << variable
                      << ") cannot be read: "
                      << (errno != 0 ? std::strerror(errno) : "unknown error");
  }
  // OpenSSL queues errors per thread. Emptying the queue after each use keeps a leftover from
  // being taken for the failure of a later TLS call on this thread.
  ERR_clear_error();
  return bio;
}

// The first certificate in the file; null after logging.
X509Ptr ReadCertificate(const char* variable, const std::string& path) {
  const BioPtr bio = OpenPem(variable, path);
  if (!bio) return nullptr;
  // Reads up to the first certificate and stops, so the rest of a chain is not parsed. In the
  // server's file that first one must be the certificate the key belongs to.
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!certificate) {
    SERVING_LOG_ERROR << "TLS file \"" << path << "\" (" << variable
                      << ") holds no PEM certificate";
  }
  return certificate;
}

// The private key in the file; null after logging. Nothing of the key's
// content is ever logged.
KeyPtr ReadPrivateKey(const char* variable, const std::string& path) {
  const BioPtr bio = OpenPem(variable, path);
  if (!bio) return nullptr;
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  if (!key) {
    SERVING_LOG_ERROR << "TLS file \"" << path << "\" (" << variable
                      << ") holds no unencrypted PEM private key";
  }
  return key;
}

// Stops at the first problem, so one failed start logs one error. The order matters for the pair:
// both must have parsed before they can be compared.
bool CheckFiles(const NetworkSettings& settings) {
  const X509Ptr certificate =
      ReadCertificate("QUARVEL_TLS_CERT_FILE", settings.tls_cert_file);
  if (!certificate) return false;
  const KeyPtr key =
      ReadPrivateKey("QUARVEL_TLS_KEY_FILE", settings.tls_key_file);
  if (!key) return false;
  // Two files can each be valid and still not fit, for instance when only one of them was
  // replaced.
  const bool match = X509_check_private_key(certificate.get(), key.get()) == 1;
  ERR_clear_error();
  if (!match) {
    SERVING_LOG_ERROR << "TLS key file \"" << settings.tls_key_file
                      << "\" (QUARVEL_TLS_KEY_FILE) does not belong to the "
                         "certificate in \""
                      << settings.tls_cert_file << "\" (QUARVEL_TLS_CERT_FILE)";
    return false;
  }
  // Without a client CA file there is nothing more to check. Otherwise one readable certificate is
  // enough, and it is freed as soon as the comparison is done.
  return settings.tls_client_ca_file.empty() ||
         ReadCertificate("QUARVEL_TLS_CLIENT_CA_FILE",
                         settings.tls_client_ca_file) != nullptr;
}

}  // namespace

// Use *credentials only on SUCCESS: a failed file check leaves it as it was, and a refusal by gRPC
// leaves it null.
Status MakeServerCredentials(
    const NetworkSettings& settings,
    std::shared_ptr<grpc::ServerCredentials>* credentials) {
  if (!settings.tls()) {
    *credentials = grpc::InsecureServerCredentials();
    return Status(SUCCESS);
  }
  if (!CheckFiles(settings)) return Status(FAILED);
  const bool mutual = !settings.tls_client_ca_file.empty();
  // The CA path is empty without mutual TLS, and the root certificates are then not watched
  // either.
  auto provider =
      std::make_shared<grpc::experimental::FileWatcherCertificateProvider>(
          settings.tls_key_file, settings.tls_cert_file,
          settings.tls_client_ca_file, kCertificateRefreshSeconds);
  grpc::experimental::TlsServerCredentialsOptions options(provider);
  options.watch_identity_key_cert_pairs();
  if (mutual) {
    options.watch_root_certs();
    // Requests, requires and verifies: a client that presents no certificate fails the handshake,
    // as does one whose certificate does not chain to the watched roots.
    options.set_cert_request_type(
        GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  } else {
    options.set_cert_request_type(GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE);
  }
  *credentials = grpc::experimental::TlsServerCredentials(options);
  // Creation reports failure through a null pointer, so it is turned into a status here, before a
  // server is built on it.
  if (!*credentials) {
    SERVING_LOG_ERROR << "the gRPC library refused the TLS settings";
    return Status(FAILED);
  }
  SERVING_LOG_INFO << (mutual ? "mutual TLS" : "TLS") << " with certificate "
                   << settings.tls_cert_file << ", read again every "
                   << kCertificateRefreshSeconds << " s";
  return Status(SUCCESS);
}

}  // namespace serving
}  // namespace quarvel
