// Decoding of one encoded image (JPEG or PNG, told apart by their magic
// bytes) into 8-bit RGB.
#ifndef QUARVEL_ENGINE_IMAGE_DECODER_H_
#define QUARVEL_ENGINE_IMAGE_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "qv_inference.h"

namespace quarvel {
namespace inference {

enum class ImageFormat { kJpeg, kPng };

// What an image's header declares, read without decoding any pixel.
struct ImageHeader {
  ImageFormat format = ImageFormat::kJpeg;
  uint32_t width = 0;
  uint32_t height = 0;
};

// Decodes the images of one call; holds the JPEG decoder handle between
// images. One thread at a time.
//
// Both operations answer INVALID_INPUTS with the bare reason ("not a JPEG or
// PNG image"); the caller names the image and reports it.
class ImageDecoder {
 public:
  ImageDecoder();
  ~ImageDecoder();
  ImageDecoder(const ImageDecoder&) = delete;
  ImageDecoder& operator=(const ImageDecoder&) = delete;

  // Reads the format and the declared size. Allocates nothing that grows
  // with the declared size, so a limit can be checked before DecodeImage.
  Status ReadHeader(const uint8_t* data, size_t size, ImageHeader* header);

  // Decodes the image whose `header` ReadHeader of this decoder read into
  // `rgb`, which has room for exactly header.width *
  // header.height * 3 bytes, rows top to bottom. Grayscale, alpha, palette
  // and 16-bit images become 8-bit RGB; alpha is dropped. Truncated data,
  // a bad checksum or a decoder warning make the image undecodable rather
  // than half grey.
  Status DecodeImage(const uint8_t* data, size_t size,
                     const ImageHeader& header, uint8_t* rgb);

 private:
  // A turbojpeg handle (tjhandle), made on the first JPEG.
  void* jpeg_handle_ = nullptr;
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_IMAGE_DECODER_H_
