#include "images/image_batch.h"

#include <string>
#include <vector>

#include "engine_status.h"
#include "env_settings.h"

namespace quarvel {
namespace inference {
namespace {

constexpr uint64_t kDefaultMaxImagePixels = uint64_t{32} << 20;
constexpr uint64_t kDefaultMaxDecodedBytes = uint64_t{1} << 30;
// Far beyond any real image or request, and small enough that a pixel
// count times 3 cannot overflow.
constexpr uint64_t kMaxLimitSetting = uint64_t{1} << 48;
constexpr uint64_t kChannels = 3;

// One encoded image as the batch hands it out, and what its header says.
struct EncodedImage {
  const uint8_t* data = nullptr;
  size_t size = 0;
  ImageHeader header;
};

std::string ImageName(size_t image_index, size_t batch_index) {
  return "image " + std::to_string(image_index) + " of batch " +
         std::to_string(batch_index);
}

// Adds the image's name to a refusal or failure from the decoder.
Status ForImage(const std::string& name, const Status& status) {
  const std::string message = name + ": " + status.message();
  return status.code() == INVALID_INPUTS ? InputRefusal(message)
                                         : Failure(message);
}

std::string SizeText(const ImageHeader& header) {
  return std::to_string(header.width) + "x" + std::to_string(header.height);
}

}  // namespace

ImageLimits ReadImageLimits() {
  return ImageLimits{
      ReadCountSetting("QUARVEL_MAX_IMAGE_PIXELS", kDefaultMaxImagePixels,
                       kMaxLimitSetting),
      ReadCountSetting("QUARVEL_MAX_DECODED_BYTES", kDefaultMaxDecodedBytes,
                       kMaxLimitSetting)};
}

Status DecodeImageBatch(size_t batch_index, const InferImagesBase& batch,
                        const ImageLimits& limits, ImageDecoder& decoder,
                        uint64_t* decoded_bytes, DecodedBatch* decoded) {
  const size_t count = batch.batch_size();
  if (count == 0) {
    return InputRefusal("batch " + std::to_string(batch_index) +
                        " has no images, expected at least one");
  }
  // Every header is read and checked before anything is allocated for
  // pixels, so a request that declares too much costs only its headers.
  std::vector<EncodedImage> images(count);
  const ImageHeader& first = images[0].header;
  for (size_t i = 0; i < count; ++i) {
    const std::string name = ImageName(i, batch_index);
    const void* data = nullptr;
    uint32_t size = 0;
    if (!batch.get(i, data, size)) {
      return Failure(name + " cannot be read from the request");
    }
    images[i].data = static_cast<const uint8_t*>(data);
    images[i].size = size;
    Status status = decoder.ReadHeader(images[i].data, size, &images[i].header);
    if (!status.ok()) return ForImage(name, status);
    const ImageHeader& header = images[i].header;
    const uint64_t pixels = uint64_t{header.width} * header.height;
    if (pixels > limits.max_pixels_per_image) {
      return InputRefusal(name + " declares " + SizeText(header) + ", " +
                          std::to_string(pixels) +
                          " pixels, over the limit of " +
                          std::to_string(limits.max_pixels_per_image) +
                          " pixels per image (QUARVEL_MAX_IMAGE_PIXELS)");
    }
    if (header.width != first.width || header.height != first.height) {
      return InputRefusal(name + " is " + SizeText(header) +
                          ", but image 0 of the batch is " + SizeText(first) +
                          "; the images of one batch must have one size");
    }
  }
  // image_bytes cannot overflow (the pixel limit is far below 2^62), but a
  // batch of many images that each declare a large size can.
  const uint64_t image_bytes = uint64_t{first.width} * first.height * kChannels;
  uint64_t batch_bytes = 0;
  const bool overflows =
      __builtin_mul_overflow(image_bytes, uint64_t{count}, &batch_bytes);
  if (overflows ||
      batch_bytes > limits.max_decoded_bytes_per_request - *decoded_bytes) {
    return InputRefusal(
        "batch " + std::to_string(batch_index) + " of " +
        std::to_string(count) + (count == 1 ? " image" : " images") + " of " +
        SizeText(first) + " decodes to more than the " +
        std::to_string(limits.max_decoded_bytes_per_request - *decoded_bytes) +
        " bytes left of the limit of " +
        std::to_string(limits.max_decoded_bytes_per_request) +
        " decoded bytes per request (QUARVEL_MAX_DECODED_BYTES)");
  }
  *decoded_bytes += batch_bytes;
  decoded->pixels.reset(new uint8_t[batch_bytes]);
  for (size_t i = 0; i < count; ++i) {
    Status status =
        decoder.DecodeImage(images[i].data, images[i].size, images[i].header,
                            decoded->pixels.get() + i * image_bytes);
    if (!status.ok()) return ForImage(ImageName(i, batch_index), status);
  }
  decoded->view.type = FindElementType(kTypeUint8);
  decoded->view.shape = {
      static_cast<int64_t>(count), static_cast<int64_t>(first.height),
      static_cast<int64_t>(first.width), static_cast<int64_t>(kChannels)};
  decoded->view.data = decoded->pixels.get();
  decoded->view.byte_count = batch_bytes;
  return Status();
}

}  // namespace inference
}  // namespace quarvel
