// Owning handles of the OpenSSL objects that the daemon's TLS check and the
// tools' TLS flags read certificates and keys into, and the PEM readings
// both make.
#ifndef QUARVEL_UTIL_OPENSSL_HANDLES_H_
#define QUARVEL_UTIL_OPENSSL_HANDLES_H_

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace quarvel {
namespace util {

struct BioFreer {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
struct X509Freer {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFreer {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using BioPtr = std::unique_ptr<BIO, BioFreer>;
using X509Ptr = std::unique_ptr<X509, X509Freer>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFreer>;

// A read-only BIO over `text`, which it does not copy: `text` must outlive
// it and stay unchanged.
BioPtr MemoryBio(const std::string& text);

// The first unencrypted private key in `pem`; null when there is none.
// Leaves OpenSSL's error queue of this thread empty.
KeyPtr PemPrivateKey(const std::string& pem);

// Whether `key` is the private key of `certificate`. Leaves OpenSSL's error
// queue of this thread empty.
bool KeyBelongsToCertificate(X509* certificate, EVP_PKEY* key);

}  // namespace util
}  // namespace quarvel

#endif  // QUARVEL_UTIL_OPENSSL_HANDLES_H_
