// The files TLS serves from, read and checked as a whole: what is handed to
// gRPC has passed every check here, so a bad pair on disk never reaches a
// handshake.
#ifndef QUARVEL_SERVING_CORE_NET_TLS_MATERIAL_H_
#define QUARVEL_SERVING_CORE_NET_TLS_MATERIAL_H_

#include <string>

#include "serving/core/net/network_settings.h"

namespace quarvel {
namespace serving {

// The PEM text of the TLS files, as read.
struct TlsFiles {
  std::string certificate_chain;
  std::string private_key;
  std::string client_authorities;  // empty without mutual TLS

  bool operator==(const TlsFiles& other) const {
    return certificate_chain == other.certificate_chain &&
           private_key == other.private_key &&
           client_authorities == other.client_authorities;
  }
};

// Reads the files `settings` names (see ReadTlsFile for the bounds). False
// with *error naming the file when one cannot be read.
bool ReadTlsFiles(const NetworkSettings& settings, TlsFiles* files,
                  std::string* error);

// Checks `files` as the TLS handshake would use them: the chain is one or
// more whole PEM certificates, the key is an unencrypted PEM private key
// that belongs to the chain's first certificate, and the client
// authorities (when mutual TLS is on) are one or more whole certificates.
// On success *summary describes the served certificate (its subject and
// expiry) for the log. On failure *error names the file and what was wrong;
// it never quotes a key.
bool CheckTlsFiles(const NetworkSettings& settings, const TlsFiles& files,
                   std::string* summary, std::string* error);

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_NET_TLS_MATERIAL_H_
