/*
 * Reads PEM keys through memory BIOs and matches them to certificates, clearing the thread's
 * OpenSSL error queue afterwards so that a failed attempt is not mistaken for an error of a later
 * call.
 */
#include "util/openssl_handles.h"

#include <openssl/err.h>
#include <openssl/pem.h>

namespace quarvel {
namespace util {

BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

KeyPtr PemPrivateKey(const std::string& pem) {
  ERR_clear_error();
  const BioPtr bio = MemoryBio(pem);
  KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  ERR_clear_error();
  return key;
}

bool KeyBelongsToCertificate(X509* certificate, EVP_PKEY* key) {
  const bool belongs = X509_check_private_key(certificate, key) == 1;
  ERR_clear_error();
  return belongs;
}

}  // namespace util
}  // namespace quarvel
