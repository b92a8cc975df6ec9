// Model archives made by hand, for the entries libtorch's writer never
// makes: deflated ones, ones whose header gives a size they do not have,
// and deflate bombs that are small on disk.
#ifndef QUARVEL_ENGINE_TESTS_MODEL_ARCHIVES_H_
#define QUARVEL_ENGINE_TESTS_MODEL_ARCHIVES_H_

#include <cstdint>
#include <string>

namespace quarvel {
namespace inference {
namespace test {

// An archive entry as written: its bytes as stored, and what its headers
// say about it.
struct RawEntry {
  uint16_t method = 0;  // 0 stored, 8 deflated
  std::string data;
  uint32_t crc = 0;            // of the inflated bytes
  uint64_t declared_size = 0;  // inflated, below 4 GiB
};

// `text` deflated, with its true size and checksum.
RawEntry DeflatedEntry(const std::string& text);

// A deflated entry that inflates to `inflated_bytes` spaces (a multiple of
// 1 MiB) and takes about a thousandth of that; its checksum is left 0.
// Built from one compressed mebibyte repeated, so even gigabytes cost the
// test little.
RawEntry DeflatedSpaces(uint64_t inflated_bytes);

// A copy of the TorchScript archive `model_path` with `entry` as its
// record `record` (below its top folder, e.g. "extra/x.json") in place of
// any it had; a new file, whose path it gives.
std::string WithRecord(const std::string& model_path, const std::string& record,
                       const RawEntry& entry);

}  // namespace test
}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_TESTS_MODEL_ARCHIVES_H_
