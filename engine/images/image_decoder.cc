#include "images/image_decoder.h"

#include <spng.h>
#include <turbojpeg.h>

#include <cstring>
#include <memory>
#include <string>

namespace quarvel {
namespace inference {
namespace {

constexpr uint8_t kJpegMagic[] = {0xFF, 0xD8, 0xFF};
constexpr uint8_t kPngMagic[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Caps on what libspng keeps of ancillary chunks (text, ICC profiles and
// the like, which the engine never uses): one chunk, and all of them
// together. Pixel data is not held in chunks and is capped separately.
constexpr size_t kPngChunkSizeLimit = 8 << 20;
constexpr size_t kPngChunkCacheLimit = 32 << 20;

template <size_t N>
bool HasMagic(const uint8_t* data, size_t size, const uint8_t (&magic)[N]) {
  return size >= N && std::memcmp(data, magic, N) == 0;
}

Status Undecodable(const std::string& reason) {
  return Status(INVALID_INPUTS, reason);
}

struct SpngContextDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
using SpngContext = std::unique_ptr<spng_ctx, SpngContextDeleter>;

// A libspng decoder over `data` with the chunk limits set; `error` is the
// failure of setting it up.
SpngContext OpenPng(const uint8_t* data, size_t size, int* error) {
  SpngContext ctx(spng_ctx_new(0));
  if (!ctx) {
    *error = SPNG_EMEM;
    return ctx;
  }
  *error =
      spng_set_chunk_limits(ctx.get(), kPngChunkSizeLimit, kPngChunkCacheLimit);
  if (*error == 0) *error = spng_set_png_buffer(ctx.get(), data, size);
  return ctx;
}

Status PngError(const char* stage, int error) {
  return Undecodable(std::string("undecodable PNG (") + stage + ": " +
                     spng_strerror(error) + ")");
}

}  // namespace

ImageDecoder::ImageDecoder() = default;

ImageDecoder::~ImageDecoder() {
  if (jpeg_handle_ != nullptr) tjDestroy(jpeg_handle_);
}

Status ImageDecoder::ReadHeader(const uint8_t* data, size_t size,
                                ImageHeader* header) {
  if (size == 0) return Undecodable("the image is empty");
  if (HasMagic(data, size, kJpegMagic)) {
    if (jpeg_handle_ == nullptr) jpeg_handle_ = tjInitDecompress();
    if (jpeg_handle_ == nullptr) {
      return Status(FAILED, std::string("cannot start the JPEG decoder: ") +
                                tjGetErrorStr2(nullptr));
    }
    int width = 0;
    int height = 0;
    int subsampling = 0;
    int colorspace = 0;
    if (tjDecompressHeader3(jpeg_handle_, data, size, &width, &height,
                            &subsampling, &colorspace) != 0) {
      return Undecodable(std::string("undecodable JPEG header (") +
                         tjGetErrorStr2(jpeg_handle_) + ")");
    }
    header->format = ImageFormat::kJpeg;
    header->width = static_cast<uint32_t>(width);
    header->height = static_cast<uint32_t>(height);
    return Status();
  }
  if (HasMagic(data, size, kPngMagic)) {
    int error = 0;
    SpngContext ctx = OpenPng(data, size, &error);
    if (error != 0) return PngError("setup", error);
    spng_ihdr ihdr;
    error = spng_get_ihdr(ctx.get(), &ihdr);
    if (error != 0) return PngError("header", error);
    header->format = ImageFormat::kPng;
    header->width = ihdr.width;
    header->height = ihdr.height;
    return Status();
  }
  return Undecodable("not a JPEG or PNG image");
}

Status ImageDecoder::DecodeImage(const uint8_t* data, size_t size,
                                 const ImageHeader& header, uint8_t* rgb) {
  const size_t rgb_size = size_t{header.width} * header.height * 3;
  if (header.format == ImageFormat::kJpeg) {
    // STOPONWARNING turns libjpeg's "premature end of data" and "corrupt
    // data" warnings, after which it fills the rest with grey, into errors.
    // LIMITSCANS refuses progressive images with absurd scan counts, which
    // cost CPU without bound.
    if (tjDecompress2(jpeg_handle_, data, size, rgb,
                      static_cast<int>(header.width), 0,
                      static_cast<int>(header.height), TJPF_RGB,
                      TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
      return Undecodable(std::string("undecodable JPEG (") +
                         tjGetErrorStr2(jpeg_handle_) + ")");
    }
    return Status();
  }
  int error = 0;
  SpngContext ctx = OpenPng(data, size, &error);
  if (error != 0) return PngError("setup", error);
  size_t expected_size = 0;
  error = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGB8, &expected_size);
  if (error != 0) return PngError("header", error);
  if (expected_size != rgb_size) {
    return Undecodable("undecodable PNG (its decoded size " +
                       std::to_string(expected_size) + " differs from the " +
                       std::to_string(rgb_size) +
                       " bytes its header declares)");
  }
  error = spng_decode_image(ctx.get(), rgb, rgb_size, SPNG_FMT_RGB8, 0);
  if (error != 0) return PngError("pixels", error);
  return Status();
}

}  // namespace inference
}  // namespace quarvel
