// Reads one TLS file (a certificate chain, a private key, client
// authorities) without trusting what the path names: a FIFO or a device
// would block the reader or feed it without end, and a sparse file of a few
// blocks on disk can claim gigabytes. Only a regular file of at most
// kMaxTlsFileBytes is read.
#ifndef QUARVEL_SERVING_CORE_NET_TLS_FILE_H_
#define QUARVEL_SERVING_CORE_NET_TLS_FILE_H_

#include <cstddef>
#include <string>

namespace quarvel {
namespace serving {

// A PEM certificate chain or key is a few kilobytes; a bundle of every
// public authority is about 200 KiB.
inline constexpr std::size_t kMaxTlsFileBytes = 1024 * 1024;

// Reads `path` whole into *contents. False, with *error set to a sentence
// that names the file, the variable that named it and what was expected,
// when the file is missing or unreadable, is not a regular file, or is
// larger than kMaxTlsFileBytes (also when it grows past it while read).
// Never blocks on what the path names. Thread-safe.
bool ReadTlsFile(const char* variable, const std::string& path,
                 std::string* contents, std::string* error);

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_NET_TLS_FILE_H_
