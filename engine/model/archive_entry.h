// Reading one entry of a TorchScript archive (a zip file) with bounded
// memory, for the entries the engine reads itself rather than through
// libtorch.
#ifndef QUARVEL_ENGINE_MODEL_ARCHIVE_ENTRY_H_
#define QUARVEL_ENGINE_MODEL_ARCHIVE_ENTRY_H_

#include <cstddef>
#include <optional>
#include <string>

namespace quarvel {
namespace inference {

// Reads the entry `record` of the archive `file_name` into `contents`.
// `record` is named as libtorch names records, below the archive's one top
// folder (whose name is the first entry's first path component):
// "extra/quarvel_signature.json". `contents` is left empty (nullopt) when
// the archive has no such entry.
//
// At most `max_bytes` are ever held: an entry whose header declares more is
// refused before a byte of it is inflated, and one that inflates to more
// than its header declares is refused as soon as it has, so a lying header
// costs no more than an honest one. On a refusal, or an archive or entry
// that cannot be read (a bad checksum, a damaged stream), gives false and
// sets `problem` to what is wrong ("it declares 2147483648 bytes, more than
// the 1048576 it may have").
bool ReadArchiveEntry(const std::string& file_name, const std::string& record,
                      size_t max_bytes, std::optional<std::string>* contents,
                      std::string* problem);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_MODEL_ARCHIVE_ENTRY_H_
