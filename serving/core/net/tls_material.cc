/*
 * Loads the PEM text of the certificate chain, the key and the optional client authorities, then
 * checks that the pieces fit together. ReadTlsFiles fills a TlsFiles from disk, and CheckTlsFiles
 * parses that same text without opening a file again, so the bytes checked are the bytes the
 * caller holds. Both need the same settings: the paths there name the file in an error, and an
 * empty client authority path skips that part in each. Both stop at the first failure.
 */
#include "serving/core/net/tls_material.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "serving/core/net/tls_file.h"
#include "util/openssl_handles.h"

namespace quarvel {
namespace serving {

namespace {

using util::BioPtr;
using util::KeyPtr;
using util::X509Ptr;

std::string Describe(const char* variable, const std::string& path) {
  return "TLS file \"" + path + "\" (" + variable + ")";
}

// The certificates in `pem`, the first one in *first. False with *error
// when there is none, or when a block after the last whole one is damaged
// or cut short (a file caught half-written).
bool ReadCertificates(const char* variable, const std::string& path,
                      const std::string& pem, X509Ptr* first,
                      std::string* error) {
  // The verdict below reads this thread's OpenSSL error queue, so it has to start empty and hold
  // only what this loop adds.
  ERR_clear_error();
  const BioPtr bio = util::MemoryBio(pem);
  int count = 0;
  for (;;) {
    X509Ptr certificate(
        PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!certificate) break;
    // Only the first certificate is kept, the one the key must match; later ones are parsed to
    // prove them whole and freed on each pass.
    if (count == 0) *first = std::move(certificate);
    ++count;
  }
  // Running out of blocks reads as "no start line"; anything else is a
  // block that began and did not parse.
  const unsigned long last = ERR_peek_last_error();
  // Even a good file leaves a "no start line" error behind, which later OpenSSL calls on this
  // thread should not find.
  ERR_clear_error();
  const bool clean_end = ERR_GET_LIB(last) == ERR_LIB_PEM &&
                         ERR_GET_REASON(last) == PEM_R_NO_START_LINE;
  // Text without any PEM block gives count 0 and a clean end and is refused here. One whole
  // certificate and a second cut off in its body give count 1 and another error, refused below.
  if (count == 0 && clean_end) {
    *error = Describe(variable, path) + " holds no PEM certificate";
    return false;
  }
  if (!clean_end) {
    *error = Describe(variable, path) + " holds a damaged or incomplete " +
             (count == 0 ? std::string("PEM certificate")
                         : "PEM block after " + std::to_string(count) +
                               " whole certificate(s)") +
             "; expected whole PEM certificates (is the file still being "
             "written?)";
    // May already hold the first certificate, so it is dropped: a failed call hands none back.
    first->reset();
    return false;
  }
  return true;
}

std::string Printed(const X509_NAME* name) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  // The BIO owns these bytes and does not end them with a null, so they are copied by length
  // before it is freed.
  return std::string(data, static_cast<std::size_t>(length));
}

std::string Printed(const ASN1_TIME* time) {
  const BioPtr bio(BIO_new(BIO_s_mem()));
  ASN1_TIME_print(bio.get(), time);
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(length));
}

}  // namespace

bool ReadTlsFiles(const NetworkSettings& settings, TlsFiles* files,
                  std::string* error) {
  if (!ReadTlsFile(kTlsCertFileVariable, settings.tls_cert_file,
                   &files->certificate_chain, error) ||
      !ReadTlsFile(kTlsKeyFileVariable, settings.tls_key_file,
                   &files->private_key, error)) {
    return false;
  }
  // Keeps authorities from an earlier read out of a reused TlsFiles when the path is now empty.
  files->client_authorities.clear();
  return settings.tls_client_ca_file.empty() ||
         ReadTlsFile(kTlsClientCaFileVariable, settings.tls_client_ca_file,
                     &files->client_authorities, error);
}

bool CheckTlsFiles(const NetworkSettings& settings, const TlsFiles& files,
                   std::string* summary, std::string* error) {
  // Stays alive to the end, because the key check and the summary both borrow from it.
  X509Ptr leaf;
  if (!ReadCertificates(kTlsCertFileVariable, settings.tls_cert_file,
                        files.certificate_chain, &leaf, error)) {
    return false;
  }
  const KeyPtr key = util::PemPrivateKey(files.private_key);
  if (!key) {
    *error = Describe(kTlsKeyFileVariable, settings.tls_key_file) +
             " holds no unencrypted PEM private key";
    return false;
  }
  if (!util::KeyBelongsToCertificate(leaf.get(), key.get())) {
    *error = "TLS key file \"" + settings.tls_key_file + "\" (" +
             kTlsKeyFileVariable +
             ") does not belong to the certificate in \"" +
             settings.tls_cert_file + "\" (" + kTlsCertFileVariable + ")";
    return false;
  }
  if (!settings.tls_client_ca_file.empty()) {
    // Only the verdict counts here; the parsed certificate is dropped with the block.
    X509Ptr authority;
    if (!ReadCertificates(kTlsClientCaFileVariable, settings.tls_client_ca_file,
                          files.client_authorities, &authority, error)) {
      return false;
    }
  }
  *summary = "subject \"" + Printed(X509_get_subject_name(leaf.get())) +
             "\", valid until " + Printed(X509_get0_notAfter(leaf.get()));
  return true;
}

}  // namespace serving
}  // namespace quarvel
