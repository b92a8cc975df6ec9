/*
 * Loads files into a PredictRequest, as tensors or as one image batch. The two functions differ on
 * failure: AddNpyInputs appends as it goes, so tensors read before the bad file stay in the
 * request, while AddImageBatch fills a local batch and attaches it only after every file has
 * passed.
 */
#include "tools/common/request_inputs.h"

#include "absl/strings/string_view.h"

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "tools/common/file_io.h"
#include "tools/common/npy.h"

namespace quarvel {
namespace tools {
namespace {

constexpr absl::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
constexpr absl::string_view kJpegSignature("\xff\xd8\xff", 3);

}  // namespace

absl::Status AddNpyInputs(const std::vector<std::string>& paths,
                          qv_serving::PredictRequest& request) {
  for (const std::string& path : paths) {
    absl::StatusOr<qv_serving::Tensor> tensor = ReadNpyFile(path);
    if (!tensor.ok()) return tensor.status();
    *request.add_data() = *std::move(tensor);
  }
  return absl::OkStatus();
}

absl::Status AddImageBatch(const std::vector<std::string>& paths,
                           uint32_t input_index,
                           qv_serving::PredictRequest& request) {
  // With no paths, a batch without images is still added.
  qv_serving::Images batch;
  batch.set_input_index(input_index);
  for (const std::string& path : paths) {
    absl::StatusOr<std::string> bytes = ReadFile(path);
    if (!bytes.ok()) return bytes.status();
    // An empty file would fail the signature test as well; testing it first gives the more exact
    // message.
    if (bytes->empty()) {
      return absl::InvalidArgumentError(absl::StrCat(path, ": the file is empty"));
    }
    // Compares leading bytes only; the image is not decoded and goes into the batch as read.
    if (!absl::StartsWith(*bytes, kPngSignature) &&
        !absl::StartsWith(*bytes, kJpegSignature)) {
      return absl::InvalidArgumentError(absl::StrCat(
          path, ": not a PNG or JPEG image (expected a file starting with the "
                "PNG or JPEG signature)"));
    }
    batch.add_images(*std::move(bytes));
  }
  *request.add_images() = std::move(batch);
  return absl::OkStatus();
}

}  // namespace tools
}  // namespace quarvel
