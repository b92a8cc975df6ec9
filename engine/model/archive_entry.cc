#include "model/archive_entry.h"

#include <zip.h>

#include <cstdint>
#include <memory>
#include <utility>

namespace quarvel {
namespace inference {
namespace {

struct ArchiveCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

std::string OpenErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// The archive's top folder with its slash ("model/"), as libtorch finds it:
// the first component of the first entry's name. Empty when there is none.
std::string TopFolder(zip_t* archive) {
  if (zip_get_num_entries(archive, 0) < 1) return std::string();
  const char* first = zip_get_name(archive, 0, ZIP_FL_ENC_RAW);
  if (first == nullptr) return std::string();
  const std::string name = first;
  const size_t slash = name.find('/');
  return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
}

}  // namespace

bool ReadArchiveEntry(const std::string& file_name, const std::string& record,
                      size_t max_bytes, std::optional<std::string>* contents,
                      std::string* problem) {
  contents->reset();
  int open_error = 0;
  const Archive archive(zip_open(file_name.c_str(), ZIP_RDONLY, &open_error));
  if (archive == nullptr) {
    *problem = "the archive cannot be read: " + OpenErrorText(open_error);
    return false;
  }
  const std::string folder = TopFolder(archive.get());
  if (folder.empty()) return true;  // libtorch refuses such archives itself
  const zip_int64_t index =
      zip_name_locate(archive.get(), (folder + record).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return true;

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive.get(), index, 0, &stat) != 0 ||
      (stat.valid & ZIP_STAT_SIZE) == 0) {
    *problem =
        std::string("its size cannot be read: ") + zip_strerror(archive.get());
    return false;
  }
  // The header's figure is checked before anything is inflated; what is
  // inflated is then held to it, so a header that lies is caught too.
  if (stat.size > max_bytes) {
    *problem = "it declares " + std::to_string(stat.size) +
               " bytes, more than the " + std::to_string(max_bytes) +
               " it may have";
    return false;
  }
  const Entry entry(zip_fopen_index(archive.get(), index, 0));
  if (entry == nullptr) {
    *problem = std::string("it cannot be read: ") + zip_strerror(archive.get());
    return false;
  }
  // One byte of room past the declared size: a byte there means the entry
  // inflates to more than it declares. Reading on to the end makes libzip
  // check the entry's checksum.
  const size_t declared = static_cast<size_t>(stat.size);
  std::string text(declared + 1, '\0');
  size_t filled = 0;
  while (filled < text.size()) {
    const zip_int64_t read =
        zip_fread(entry.get(), &text[filled], text.size() - filled);
    if (read < 0) {
      *problem = std::string("it cannot be read: ") +
                 zip_error_strerror(zip_file_get_error(entry.get()));
      return false;
    }
    if (read == 0) break;
    filled += static_cast<size_t>(read);
  }
  if (filled > declared) {
    *problem = "it inflates to more than the " + std::to_string(declared) +
               " bytes it declares";
    return false;
  }
  if (filled < declared) {
    *problem = "it inflates to " + std::to_string(filled) +
               " bytes, fewer than the " + std::to_string(declared) +
               " it declares";
    return false;
  }
  text.resize(filled);
  *contents = std::move(text);
  return true;
}

}  // namespace inference
}  // namespace quarvel
