// Decoding of the image batches of one call into model inputs.
#ifndef QUARVEL_ENGINE_IMAGE_BATCH_H_
#define QUARVEL_ENGINE_IMAGE_BATCH_H_

#include <cstddef>
#include <cstdint>
#include <memory>

#include "images/image_decoder.h"
#include "model/input_views.h"
#include "qv_inference.h"

namespace quarvel {
namespace inference {

// Bounds on what a request may make the engine decode, checked against the
// sizes that image headers declare before any pixel buffer is allocated.
struct ImageLimits {
  uint64_t max_pixels_per_image;
  uint64_t max_decoded_bytes_per_request;
};

// QUARVEL_MAX_IMAGE_PIXELS (default 32 Mi pixels, 33554432) and
// QUARVEL_MAX_DECODED_BYTES (default 1 GiB), read through ReadCountSetting.
ImageLimits ReadImageLimits();

// The decoded images of one batch, packed as one uint8 [count, height,
// width, 3] RGB tensor's bytes. Owned by the call; inputs view it.
struct DecodedBatch {
  std::unique_ptr<uint8_t[]> pixels;
  InputView view;
};

// Decodes the images of `batch`, the request's batch number batch_index
// (which the refusals name), into `decoded`. `decoded_bytes` is the running
// total of the request's decoded bytes; the batch's bytes are added to it
// after they are checked against the limit and before they are allocated.
// Refused: an empty batch, an undecodable image, images of different sizes,
// an image over the pixel limit, and a request over the byte limit.
Status DecodeImageBatch(size_t batch_index, const InferImagesBase& batch,
                        const ImageLimits& limits, ImageDecoder& decoder,
                        uint64_t* decoded_bytes, DecodedBatch* decoded);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_IMAGE_BATCH_H_
