// Bytes as an encoded image, through the engine's decoder as an image batch
// uses it: the header first, then, for an image of a size the engine would
// accept, the pixels into a buffer of exactly the declared size.
//
// libjpeg-turbo and libspng come from Debian, uninstrumented: ASan sees
// neither their reads nor their writes. So both the input and the pixel
// buffer end where an inaccessible page begins, and a decoder that reads
// past the input or writes past the declared size faults on the spot. A
// header may declare no pixels (libjpeg-turbo reads a JPEG that ends before
// its frame as 0 x 0): the buffer is then empty but, as in the engine, not
// null.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz_check.h"
#include "images/image_decoder.h"

namespace {

// Far below the engine's default pixel limit, so that a small input
// declaring a huge image does not spend the run allocating: the cap bounds
// memory, not what the decoder must handle.
constexpr uint64_t kMaxPixels = uint64_t{4096} * 4096;

// size bytes that end exactly at an inaccessible guard page.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size) {
    const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    const size_t usable = (size + page - 1) / page * page;
    mapping_size_ = usable + page;
    void* mapping = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    QUARVEL_FUZZ_CHECK(mapping != MAP_FAILED, "mmap");
    mapping_ = static_cast<uint8_t*>(mapping);
    QUARVEL_FUZZ_CHECK(mprotect(mapping_ + usable, page, PROT_NONE) == 0,
                       "mprotect");
    data_ = mapping_ + usable - size;
  }
  ~GuardedBuffer() { munmap(mapping_, mapping_size_); }

  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;

  uint8_t* data() const { return data_; }

 private:
  uint8_t* mapping_ = nullptr;
  size_t mapping_size_ = 0;
  uint8_t* data_ = nullptr;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using quarvel::inference::ImageDecoder;
  using quarvel::inference::ImageHeader;
  GuardedBuffer input(size);
  if (size > 0) std::memcpy(input.data(), data, size);

  ImageDecoder decoder;
  ImageHeader header;
  if (!decoder.ReadHeader(input.data(), size, &header).ok()) return 0;
  const uint64_t pixels = uint64_t{header.width} * header.height;
  if (pixels > kMaxPixels) return 0;
  GuardedBuffer rgb(pixels * 3);
  decoder.DecodeImage(input.data(), size, header, rgb.data());
  return 0;
}
