/*
 * Prepares alternative forms of one TorchScript module, each paired with its forward method and a
 * flag for channels-last input. PlainVariant wraps the module as it is, while
 * BuildOptimizedVariants derives faster candidates from it and turns a failed step into a line in
 * `failures` instead of an exception.
 */
#include "model/model_variants.h"

#include <exception>
#include <new>
#include <utility>

namespace quarvel {
namespace inference {
namespace {

ModelVariant Variant(std::string name, torch::jit::Module script,
                     bool channels_last) {
  // Must be fetched before `script` is moved from below. A Module is a handle to a shared object,
  // so the method still refers to the variant's own module after the move.
  torch::jit::Method forward = script.get_method("forward");
  return ModelVariant{std::move(name), std::move(script), std::move(forward),
                      channels_last};
}

// libtorch's messages can run over several lines and carry a backtrace. Text without a newline is
// kept whole, as find then gives npos.
std::string FirstLine(const std::exception& error) {
  const auto* c10_error = dynamic_cast<const c10::Error*>(&error);
  const std::string text =
      c10_error ? c10_error->what_without_backtrace() : error.what();
  return text.substr(0, text.find('\n'));
}

}  // namespace

ModelVariant PlainVariant(torch::jit::Module script) {
  return Variant("plain", std::move(script), false);
}

std::vector<ModelVariant> BuildOptimizedVariants(
    const torch::jit::Module& plain, bool four_d_float_input,
    std::vector<std::string>* failures) {
  std::vector<ModelVariant> variants;
  try {
    // The later variants build on freezing, so a failure here returns an empty list without trying
    // them.
    variants.push_back(Variant("frozen", torch::jit::freeze(plain), false));
  } catch (const std::bad_alloc&) {
    failures->push_back("frozen: out of memory");
    return variants;
  } catch (const std::exception& e) {
    failures->push_back("frozen: libtorch cannot freeze it (" + FirstLine(e) +
                        ")");
    return variants;
  }
  try {
    // optimize_for_inference rewrites the graph of the module it is given,
    // so it gets a frozen copy of its own.
    torch::jit::Module frozen = torch::jit::freeze(plain);
    variants.push_back(Variant("frozen + optimized",
                               torch::jit::optimize_for_inference(frozen),
                               false));
  } catch (const std::bad_alloc&) {
    failures->push_back("frozen + optimized: out of memory");
  } catch (const std::exception& e) {
    failures->push_back("frozen + optimized: libtorch cannot optimize it (" +
                        FirstLine(e) + ")");
  }
  // Builds on the last variant that succeeded: "frozen + optimized, channels-last", or "frozen,
  // channels-last" when optimizing failed. The early returns above guarantee there is one.
  if (four_d_float_input) {
    // A copy of its own: the graph executor specialises forward on the
    // strides of its inputs, which differ between the two.
    const ModelVariant& base = variants.back();
    try {
      // The new variant is complete before push_back can reallocate the vector, so `base` is still
      // valid while its name and script are read.
      variants.push_back(
          Variant(base.name + ", channels-last", base.script.clone(), true));
    } catch (const std::exception& e) {
      failures->push_back(base.name +
                          ", channels-last: libtorch cannot copy it (" +
                          FirstLine(e) + ")");
    }
  }
  return variants;
}

}  // namespace inference
}  // namespace quarvel
