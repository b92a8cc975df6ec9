// Small encoded images for the engine tests, made with the encoders of the
// libraries the engine decodes with, and headers patched to declare sizes
// the data does not hold.
#ifndef QUARVEL_ENGINE_TESTS_TEST_IMAGES_H_
#define QUARVEL_ENGINE_TESTS_TEST_IMAGES_H_

#include <cstdint>
#include <string>
#include <vector>

namespace quarvel {
namespace inference {
namespace test {

// A PNG of `width` x `height` with libspng's color type and bit depth;
// `samples` holds the raw samples row by row (16-bit samples big-endian, as
// PNG stores them). `palette` holds RGB triples for indexed images.
std::string EncodePng(uint32_t width, uint32_t height, int color_type,
                      int bit_depth, const std::vector<uint8_t>& samples,
                      const std::vector<uint8_t>& palette = {});

// A baseline JPEG of packed RGB `rgb`, at quality 100 without chroma
// subsampling; `grayscale` encodes one luminance channel instead.
std::string EncodeJpeg(uint32_t width, uint32_t height,
                       const std::vector<uint8_t>& rgb, bool grayscale = false);

// The same image declaring another size: the PNG's IHDR rewritten with a
// correct CRC, the JPEG's start-of-frame rewritten.
std::string PatchPngSize(std::string png, uint32_t width, uint32_t height);
std::string PatchJpegSize(std::string jpeg, uint16_t width, uint16_t height);

// Packed RGB where pixel (x, y) is (x * 16, y * 16, 255 - x - y).
std::vector<uint8_t> GradientRgb(uint32_t width, uint32_t height);

}  // namespace test
}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_TESTS_TEST_IMAGES_H_
