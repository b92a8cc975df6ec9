// One loaded TorchScript model. The only header between the session and
// libtorch's script API, which stays inside torch_model.cc.
#ifndef QUARVEL_ENGINE_TORCH_MODEL_H_
#define QUARVEL_ENGINE_TORCH_MODEL_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "model/forward_schema.h"
#include "model/input_views.h"
#include "model/model_signature.h"
#include "qv_inference.h"

namespace quarvel {
namespace inference {

class BorrowedInputs;

// A model whose forward takes only tensors, in eval mode. Run is called by
// one thread at a time (the daemon serialises predictions); the members it
// changes are guarded by that alone.
class TorchModel {
 public:
  ~TorchModel();
  TorchModel(const TorchModel&) = delete;
  TorchModel& operator=(const TorchModel&) = delete;

  // Loads the TorchScript file `file_name` and the signature it carries,
  // if any. FAILED, naming the file and the reason, for a missing or
  // unreadable file, a file that is not TorchScript, a model whose forward
  // takes anything but tensors or declares a return that is not made of
  // tensors, and a signature that cannot be read or does not fit forward.
  // Logs the signature, or forward's schema when there is none.
  static Status Load(const std::string& file_name,
                     std::shared_ptr<TorchModel>* model);

  const std::string& file_name() const { return file_name_; }
  // The number of tensors forward takes.
  size_t input_count() const { return forward_.input_names.size(); }
  const ForwardSchema& forward_schema() const { return forward_; }
  // Null for a model without a signature.
  const ModelSignature* signature() const {
    return signature_ ? &*signature_ : nullptr;
  }

  // Runs forward on `inputs` (input_count() of them, in order) and adds its
  // outputs to `reply`, flattened: a tensor, or the tensors of a tuple, list
  // or dict (in insertion order), depth first. An error the model raises on
  // the inputs answers INVALID_INPUTS with its message; running out of
  // memory, an output that is not a tensor and an output the reply cannot
  // carry answer FAILED, with nothing left in `reply`.
  //
  // Inputs are handed to the model without a copy, so a model that writes
  // into an input in place writes into the request's bytes; only misaligned
  // inputs are copied first. An input the model keeps past the call (in an
  // attribute) is copied when the call ends, so that the model never reads
  // the request's bytes after ExecuteModel returns. Should that copy fail,
  // the model answers FAILED from then on.
  //
  // A signed model's outputs are checked against its signature first: one
  // that does not fit answers FAILED, with the reason logged. So is a dict
  // whose keys differ from those forward's code fixes (dict_output_keys.h),
  // since the keys name the outputs.
  Status Run(const std::vector<InputView>& inputs, ReplyBase& reply);

  // Runs forward like Run, output checks included, and drops the outputs:
  // a warm-up call.
  Status Rehearse(const std::vector<InputView>& inputs);

  // The forms the model can run in (model_variants.h), numbered from 0,
  // which is the model as loaded ("plain"). Run and Rehearse use the one
  // serving, plain until UseVariant says otherwise.
  size_t variant_count() const;
  const std::string& variant_name(size_t index) const;
  size_t serving_variant() const { return serving_; }
  void UseVariant(size_t index) { serving_ = index; }

  // Adds the optimized variants, made by libtorch from the plain one; a 4-D
  // float input among `inputs` (a call's) adds a channels-last one. Adds
  // none to a model whose forward writes its own attributes, since they
  // would hold its state as constants: `skipped` then says where it writes.
  // Each variant libtorch cannot make adds its reason to `failures`.
  void AddOptimizedVariants(const std::vector<InputView>& inputs,
                            std::string* skipped,
                            std::vector<std::string>* failures);

  // Runs the plain model and variant `index` on tensors of the types and
  // shapes of `inputs`: random values for float inputs (zeros would hide
  // differences), and `inputs`' own values for the others, which may be
  // indices. FAILED, saying how, when the variant raises where plain does
  // not, or its outputs do not match plain's within kOutputTolerance
  // (output_match.h); INVALID_INPUTS when plain raises. On success,
  // `largest_share` receives how far the float outputs moved.
  Status CheckVariant(size_t index, const std::vector<InputView>& inputs,
                      double* largest_share);

  // Frees every variant but the one serving, which becomes number 0.
  void KeepOnlyServingVariant();

 private:
  struct Module;

  TorchModel(std::string file_name, std::unique_ptr<Module> module,
             ForwardSchema forward, std::optional<ModelSignature> signature);

  // Run's body; a null `reply` drops the outputs.
  Status Execute(const std::vector<InputView>& inputs, ReplyBase* reply);

  // Execute without taking back the inputs the model kept.
  Status RunForward(const std::vector<InputView>& inputs,
                    BorrowedInputs* borrowed, ReplyBase* reply);

  // Constant after construction.
  const std::string file_name_;
  const std::unique_ptr<Module> module_;
  const ForwardSchema forward_;
  const std::optional<ModelSignature> signature_;

  // Changed by UseVariant and KeepOnlyServingVariant, on the thread that
  // runs the model.
  size_t serving_ = 0;
  // Changed by Run and Rehearse only.
  bool warned_of_kept_inputs_ = false;
  // Why the model may not run again; empty while it may.
  std::string unusable_reason_;
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_TORCH_MODEL_H_
