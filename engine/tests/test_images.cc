/*
 * Builds PNG and JPEG bytes in memory and rewrites the dimensions in their headers. The encoders
 * take raw samples and return a finished image as a string, throwing when the library reports an
 * error. A patch function takes such a string by value, overwrites the size fields and leaves the
 * compressed data alone, so the header and the pixels can disagree. No state is shared between
 * calls.
 */
#include "test_images.h"

#include <spng.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdlib>
#include <stdexcept>

namespace quarvel {
namespace inference {
namespace test {
namespace {

// Overwrites four existing bytes, most significant first: 258 becomes 00 00 01 02. The string is
// not grown, so offset + 3 must lie inside it.
void PutBigEndian32(std::string& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) {
    bytes[offset + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xFF);
  }
}

}  // namespace

std::string EncodePng(uint32_t width, uint32_t height, int color_type,
                      int bit_depth, const std::vector<uint8_t>& samples,
                      const std::vector<uint8_t>& palette) {
  spng_ctx* ctx = spng_ctx_new(SPNG_CTX_ENCODER);
  spng_set_option(ctx, SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr = {};
  ihdr.width = width;
  ihdr.height = height;
  ihdr.color_type = static_cast<uint8_t>(color_type);
  ihdr.bit_depth = static_cast<uint8_t>(bit_depth);
  spng_set_ihdr(ctx, &ihdr);
  if (!palette.empty()) {
    spng_plte plte = {};
    plte.n_entries = static_cast<uint32_t>(palette.size() / 3);
    for (uint32_t i = 0; i < plte.n_entries; ++i) {
      plte.entries[i].red = palette[3 * i];
      plte.entries[i].green = palette[3 * i + 1];
      plte.entries[i].blue = palette[3 * i + 2];
    }
    spng_set_plte(ctx, &plte);
  }
  // SPNG_FMT_PNG means the samples are already in the layout the header declares, so nothing is
  // converted and their total size must match it. Finalizing also writes the closing chunk.
  int error = spng_encode_image(ctx, samples.data(), samples.size(),
                                SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE);
  size_t size = 0;
  // The finished buffer belongs to the caller and outlives the context, hence the separate free
  // once it is copied.
  void* png = error == 0 ? spng_get_png_buffer(ctx, &size, &error) : nullptr;
  spng_ctx_free(ctx);
  if (png == nullptr) {
    throw std::runtime_error(std::string("spng cannot encode: ") +
                             spng_strerror(error));
  }
  std::string bytes(static_cast<const char*>(png), size);
  std::free(png);
  return bytes;
}

std::string EncodeJpeg(uint32_t width, uint32_t height,
                       const std::vector<uint8_t>& rgb, bool grayscale) {
  tjhandle handle = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int result = tjCompress2(
      handle, rgb.data(), static_cast<int>(width), 0, static_cast<int>(height),
      TJPF_RGB, &jpeg, &size, grayscale ? TJSAMP_GRAY : TJSAMP_444, 100, 0);
  std::string bytes;
  if (result == 0) bytes.assign(reinterpret_cast<const char*>(jpeg), size);
  tjFree(jpeg);
  tjDestroy(handle);
  // Thrown only after the buffer and the handle are released, so a failed encode leaks neither.
  if (result != 0) throw std::runtime_error("turbojpeg cannot encode");
  return bytes;
}

std::string PatchPngSize(std::string png, uint32_t width, uint32_t height) {
  // Signature (8), IHDR length (4) and type (4), then width and height; the
  // CRC after the 13 data bytes covers type and data.
  PutBigEndian32(png, 16, width);
  PutBigEndian32(png, 20, height);
  const uint32_t crc = static_cast<uint32_t>(
      crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 4 + 13));
  PutBigEndian32(png, 29, crc);
  return png;
}

std::string PatchJpegSize(std::string jpeg, uint16_t width, uint16_t height) {
  // Starts after the two-byte start-of-image marker; the bound keeps i + 8, the last byte written,
  // inside the string.
  for (size_t i = 2; i + 9 < jpeg.size(); ++i) {
    const auto marker = static_cast<uint8_t>(jpeg[i + 1]);
    if (static_cast<uint8_t>(jpeg[i]) == 0xFF &&
        (marker == 0xC0 || marker == 0xC2)) {
      // FF C0, length (2), precision (1), height (2), width (2).
      jpeg[i + 5] = static_cast<char>(height >> 8);
      jpeg[i + 6] = static_cast<char>(height & 0xFF);
      jpeg[i + 7] = static_cast<char>(width >> 8);
      jpeg[i + 8] = static_cast<char>(width & 0xFF);
      return jpeg;
    }
  }
  throw std::runtime_error("no start-of-frame marker in the JPEG");
}

std::vector<uint8_t> GradientRgb(uint32_t width, uint32_t height) {
  // Widening the width first makes the product size_t arithmetic rather than 32-bit.
  std::vector<uint8_t> rgb(size_t{width} * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* pixel = &rgb[(size_t{y} * width + x) * 3];
      // Channels wrap modulo 256: pixel (17, 2) is (16, 32, 236), since 17 * 16 = 272.
      pixel[0] = static_cast<uint8_t>(x * 16);
      pixel[1] = static_cast<uint8_t>(y * 16);
      pixel[2] = static_cast<uint8_t>(255 - x - y);
    }
  }
  return rgb;
}

}  // namespace test
}  // namespace inference
}  // namespace quarvel
