/*
 * Builds zip archives byte by byte so that a test controls what each entry's headers say.
 * DeflatedEntry and DeflatedSpaces compress through a Deflater of their own and give a RawEntry.
 * WithRecord reads a saved model with libzip, swaps or adds that entry, and has ArchiveBytes lay
 * the whole archive out again. ArchiveBytes copies method, checksum and inflated size from the
 * entry without comparing them to the data, so a caller may change those fields in between and get
 * headers that disagree with the bytes.
 */
#include "model_archives.h"

#include <zip.h>
#include <zlib.h>

#include <fstream>
#include <stdexcept>
#include <vector>

#include "engine_test_support.h"

namespace quarvel {
namespace inference {
namespace test {
namespace {

constexpr size_t kMebibyte = size_t{1} << 20;

// Raw deflate (no zlib header), as zip archives hold it.
class Deflater {
 public:
  Deflater() {
    // The minus sign of -15 asks for raw deflate; 15 is a 32 KiB window, far less than the
    // mebibyte chunks of DeflatedSpaces.
    if (deflateInit2(&stream_, Z_BEST_COMPRESSION, Z_DEFLATED, -15, 9,
                     Z_DEFAULT_STRATEGY) != Z_OK) {
      throw std::runtime_error("deflateInit2 failed");
    }
  }
  ~Deflater() { deflateEnd(&stream_); }
  // A copy would point at the same zlib state, and both destructors would end it.
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Deflates `input` and flushes with `flush`; gives what came out.
  std::string Pump(const std::string& input, int flush) {
    stream_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    stream_.avail_in = static_cast<uInt>(input.size());
    std::string output;
    char buffer[1 << 16];
    // A full buffer may mean that zlib holds more, so the call repeats with the same flush until
    // room is left: 100000 bytes come out as 65536 and then 34464.
    do {
      stream_.next_out = reinterpret_cast<Bytef*>(buffer);
      stream_.avail_out = sizeof(buffer);
      deflate(&stream_, flush);
      output.append(buffer, sizeof(buffer) - stream_.avail_out);
    } while (stream_.avail_out == 0);
    return output;
  }

 private:
  // Zeroed because deflateInit2 reads the allocator fields, where null picks zlib's own.
  z_stream stream_{};
};

// Low byte first, as zip wants it. Bits above 16 are dropped: 70000 would be written as 4464.
void Put16(std::string* out, uint32_t value) {
  out->push_back(static_cast<char>(value & 0xff));
  out->push_back(static_cast<char>((value >> 8) & 0xff));
}

void Put32(std::string* out, uint32_t value) {
  Put16(out, value & 0xffff);
  Put16(out, value >> 16);
}

struct NamedEntry {
  std::string name;
  RawEntry entry;
};

// The archive's entries in order, each stored.
std::vector<NamedEntry> ReadEntries(const std::string& path) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &error);
  if (archive == nullptr) throw std::runtime_error("cannot open " + path);
  std::vector<NamedEntry> entries;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t stat;
    zip_stat_index(archive, i, 0, &stat);
    // zip_fread inflates, so an entry compressed in the source goes back with the default method
    // 0; its checksum still holds, being of the inflated bytes.
    NamedEntry named{stat.name, RawEntry{}};
    named.entry.data.resize(stat.size);
    zip_file_t* file = zip_fopen_index(archive, i, 0);
    if (file == nullptr ||
        zip_fread(file, named.entry.data.data(), stat.size) !=
            static_cast<zip_int64_t>(stat.size)) {
      throw std::runtime_error("cannot read " + named.name);
    }
    zip_fclose(file);
    named.entry.crc = stat.crc;
    named.entry.declared_size = stat.size;
    entries.push_back(std::move(named));
  }
  zip_discard(archive);
  return entries;
}

// A zip archive of `entries`, without zip64 or data descriptors.
std::string ArchiveBytes(const std::vector<NamedEntry>& entries) {
  std::string archive;
  std::string directory;
  for (const NamedEntry& named : entries) {
    const RawEntry& e = named.entry;
    // Taken before the local header is appended, since the directory must point at that header's
    // first byte.
    const auto offset = static_cast<uint32_t>(archive.size());
    std::string common;  // from the version needed to the name's length
    Put16(&common, 20);
    Put16(&common, 0);  // flags
    Put16(&common, e.method);
    Put32(&common, 0);  // time and date
    Put32(&common, e.crc);
    // Measured from the data, unlike the inflated size after it, so the entry's end is right even
    // when its declared size is not.
    Put32(&common, static_cast<uint32_t>(e.data.size()));
    Put32(&common, static_cast<uint32_t>(e.declared_size));
    Put16(&common, static_cast<uint32_t>(named.name.size()));
    Put16(&common, 0);  // extra field
    Put32(&archive, 0x04034b50);
    archive += common + named.name + e.data;
    Put32(&directory, 0x02014b50);
    Put16(&directory, 20);  // made by
    directory += common;
    Put16(&directory, 0);  // comment
    Put16(&directory, 0);  // disk
    Put16(&directory, 0);  // internal attributes
    Put32(&directory, 0);  // external attributes
    Put32(&directory, offset);
    directory += named.name;
  }
  const auto directory_offset = static_cast<uint32_t>(archive.size());
  archive += directory;
  Put32(&archive, 0x06054b50);
  Put32(&archive, 0);  // disks
  Put16(&archive, static_cast<uint32_t>(entries.size()));
  Put16(&archive, static_cast<uint32_t>(entries.size()));
  Put32(&archive, static_cast<uint32_t>(directory.size()));
  Put32(&archive, directory_offset);
  Put16(&archive, 0);  // comment
  return archive;
}

}  // namespace

RawEntry DeflatedEntry(const std::string& text) {
  Deflater deflater;
  RawEntry entry;
  entry.method = 8;
  entry.data = deflater.Pump(text, Z_FINISH);
  entry.crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(text.data()),
            static_cast<uInt>(text.size())));
  entry.declared_size = text.size();
  return entry;
}

RawEntry DeflatedSpaces(uint64_t inflated_bytes) {
  // Zero would still emit the first mebibyte, and the division below would drop a remainder that
  // declared_size kept.
  if (inflated_bytes == 0 || inflated_bytes % kMebibyte != 0) {
    throw std::invalid_argument("not a multiple of 1 MiB");
  }
  const std::string mebibyte(kMebibyte, ' ');
  Deflater deflater;
  RawEntry entry;
  entry.method = 8;
  // A sync flush ends on a byte boundary but keeps the window, so the next call can refer back to
  // these spaces.
  entry.data = deflater.Pump(mebibyte, Z_SYNC_FLUSH);
  // The next mebibyte only refers back to spaces, ends byte-aligned, and
  // so may follow any mebibyte of spaces, itself included.
  const std::string repeated = deflater.Pump(mebibyte, Z_SYNC_FLUSH);
  // Starts at 1 because the first mebibyte is already in: 3 MiB is that one plus two repeats.
  for (uint64_t i = 1; i < inflated_bytes / kMebibyte; ++i) {
    entry.data += repeated;
  }
  // Writes the final block, without which an inflater would wait for more input.
  entry.data += deflater.Pump(std::string(), Z_FINISH);
  entry.declared_size = inflated_bytes;
  return entry;
}

std::string WithRecord(const std::string& model_path, const std::string& record,
                       const RawEntry& entry) {
  std::vector<NamedEntry> entries = ReadEntries(model_path);
  if (entries.empty()) throw std::runtime_error(model_path + " is empty");
  // "m/data.pkl" and "extra/x.json" give "m/extra/x.json". Without a slash, npos + 1 wraps to 0
  // and the prefix is empty.
  const std::string name =
      entries[0].name.substr(0, entries[0].name.find('/') + 1) + record;
  bool replaced = false;
  for (NamedEntry& named : entries) {
    if (named.name != name) continue;
    named.entry = entry;
    replaced = true;
  }
  if (!replaced) entries.push_back(NamedEntry{name, entry});
  const std::string path = TempFilePath("archive") + ".pt";
  // The temporary stream closes at the end of this statement, so the file is written out before
  // its path is returned.
  std::ofstream(path, std::ios::binary) << ArchiveBytes(entries);
  return path;
}

}  // namespace test
}  // namespace inference
}  // namespace quarvel
