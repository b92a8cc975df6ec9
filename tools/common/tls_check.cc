/*
 * Checks the TLS files before a connection is tried and suggests a remedy after one has failed.
 * CheckTlsFiles parses each certificate and key and matches the pair, so that a mistake is
 * reported by flag and path instead of as a vague handshake error. ConnectionFailureHint works
 * from the text of the gRPC status, and MessageWithHint joins its advice to that text.
 */
#include "tools/common/tls_check.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "absl/status/statusor.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "tools/common/file_io.h"
#include "util/openssl_handles.h"

namespace quarvel {
namespace tools {

namespace {

using util::BioPtr;
using util::KeyPtr;
using util::X509Ptr;

std::string Describe(const char* flag, const std::string& path) {
  return absl::StrCat(flag, " \"", path, "\"");
}

absl::StatusOr<X509Ptr> ReadCertificate(const char* flag,
                                        const std::string& path) {
  // A file that cannot be opened keeps the status from ReadFile, which already names the path.
  absl::StatusOr<std::string> pem = ReadFile(path);
  if (!pem.ok()) return pem.status();
  const BioPtr bio = util::MemoryBio(*pem);
  // This reads the first certificate in the file; others in a bundle are not looked at.
  X509Ptr certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  // A failed parse leaves entries in this thread's OpenSSL error queue, where a later call could
  // mistake them for its own.
  ERR_clear_error();
  if (!certificate) {
    return absl::InvalidArgumentError(
        absl::StrCat(Describe(flag, path), " holds no PEM certificate"));
  }
  return certificate;
}

absl::StatusOr<KeyPtr> ReadPrivateKey(const char* flag,
                                      const std::string& path) {
  absl::StatusOr<std::string> pem = ReadFile(path);
  if (!pem.ok()) return pem.status();
  KeyPtr key = util::PemPrivateKey(*pem);
  if (!key) {
    return absl::InvalidArgumentError(absl::StrCat(
        Describe(flag, path), " holds no unencrypted PEM private key"));
  }
  return key;
}

}  // namespace

absl::Status CheckTlsFiles(const TlsOptions& tls) {
  // The authority is parsed only to show that it can be; the result is dropped.
  if (!tls.ca_file.empty()) {
    absl::StatusOr<X509Ptr> authority =
        ReadCertificate("--tls-ca", tls.ca_file);
    if (!authority.ok()) return authority.status();
  }
  if (tls.cert_file.empty()) return absl::OkStatus();
  // From here on a key is required: with an empty key path, ReadFile fails and that error is
  // returned.
  absl::StatusOr<X509Ptr> certificate =
      ReadCertificate("--tls-cert", tls.cert_file);
  if (!certificate.ok()) return certificate.status();
  absl::StatusOr<KeyPtr> key = ReadPrivateKey("--tls-key", tls.key_file);
  if (!key.ok()) return key.status();
  // Two files can each parse and still not form a pair.
  if (!util::KeyBelongsToCertificate(certificate->get(), key->get())) {
    return absl::InvalidArgumentError(
        absl::StrCat(Describe("--tls-key", tls.key_file),
                     " does not belong to the certificate in ",
                     Describe("--tls-cert", tls.cert_file),
                     "; give the private key the certificate was made for"));
  }
  return absl::OkStatus();
}

std::string ConnectionFailureHint(const TlsOptions& tls,
                                  const grpc::Status& status) {
  // gRPC reports a failed connection as UNAVAILABLE, whatever the cause, so the causes below are
  // told apart by message text. Wording that matches none of them gives no hint.
  if (status.error_code() != grpc::StatusCode::UNAVAILABLE) return "";
  const std::string& message = status.error_message();
  if (absl::StrContains(message, "Socket closed")) {
    // The server hung up during the handshake, or on our plaintext.
    if (!tls.enabled()) return "the server may expect TLS: try --tls-ca";
    // Each answer builds on the one before: no TLS flags suggests TLS, TLS without a certificate
    // suggests mutual TLS, and with both in place the certificate itself is in doubt.
    if (tls.cert_file.empty()) {
      return "the server may require a client certificate for mutual TLS: try "
             "--tls-cert and --tls-key";
    }
    return "the server may have refused the client certificate: it must be "
           "signed by an authority the server trusts and allow clientAuth";
  }
  // OpenSSL says this when the peer's first bytes are not a TLS record, as with a plaintext reply.
  if (absl::StrContains(message, "wrong version number")) {
    return "the server may not speak TLS: try without the --tls flags";
  }
  if (absl::StrContains(message, "certificate verify failed")) {
    return "the server's certificate is not signed by an authority in "
           "--tls-ca, or in the system's without it";
  }
  if (absl::StrContains(message, "not in peer certificate")) {
    return "the server's certificate is not made out to that host: try "
           "--tls-server-name with a name it holds";
  }
  return "";
}

// A closed plaintext connection, for example, gives "Socket closed (the server may expect TLS: try
// --tls-ca)" when the status text is just "Socket closed".
std::string MessageWithHint(const TlsOptions& tls, const grpc::Status& status) {
  const std::string hint = ConnectionFailureHint(tls, status);
  if (hint.empty()) return status.error_message();
  return absl::StrCat(status.error_message(), " (", hint, ")");
}

}  // namespace tools
}  // namespace quarvel
