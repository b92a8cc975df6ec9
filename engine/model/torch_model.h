// One loaded TorchScript model. The only header between the session and
// libtorch's script API, which stays inside torch_model.cc.
#ifndef QUARVEL_ENGINE_TORCH_MODEL_H_
#define QUARVEL_ENGINE_TORCH_MODEL_H_

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "model/input_views.h"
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

  // Loads the TorchScript file `file_name`. FAILED, naming the file and the
  // reason, for a missing or unreadable file, a file that is not
  // TorchScript, and a model whose forward takes anything but tensors.
  static Status Load(const std::string& file_name,
                     std::shared_ptr<TorchModel>* model);

  // The number of tensors forward takes.
  size_t input_count() const { return input_count_; }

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
  Status Run(const std::vector<InputView>& inputs, ReplyBase& reply);

 private:
  struct Module;

  TorchModel(std::string file_name, std::unique_ptr<Module> module,
             size_t input_count);

  // Run without taking back the inputs the model kept.
  Status RunForward(const std::vector<InputView>& inputs,
                    BorrowedInputs* borrowed, ReplyBase& reply);

  // Constant after construction.
  const std::string file_name_;
  const std::unique_ptr<Module> module_;
  const size_t input_count_;

  // Changed by Run only.
  bool warned_of_kept_inputs_ = false;
  // Why the model may not run again; empty while it may.
  std::string unusable_reason_;
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_TORCH_MODEL_H_
