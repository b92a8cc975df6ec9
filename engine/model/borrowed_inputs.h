// The input tensors of one call, made without a copy over bytes the caller
// owns, and taken back from the model when the call ends.
#ifndef QUARVEL_ENGINE_BORROWED_INPUTS_H_
#define QUARVEL_ENGINE_BORROWED_INPUTS_H_

#include <ATen/core/Tensor.h>
#include <c10/core/Storage.h>

#include <cstddef>
#include <vector>

#include "model/input_views.h"
#include "qv_inference.h"

namespace quarvel {
namespace inference {

// Owned by one TorchModel::Run, on the thread that runs it. The caller's
// bytes are valid only until ExecuteModel returns, yet a model may keep an
// input, or a view of it, in one of its attributes for a later call. So
// every storage made over caller bytes is held here too, and Reclaim moves
// any storage that someone else still holds to memory of its own.
class BorrowedInputs {
 public:
  BorrowedInputs() = default;
  BorrowedInputs(const BorrowedInputs&) = delete;
  BorrowedInputs& operator=(const BorrowedInputs&) = delete;

  // A tensor over `view`'s bytes without a copy, or a copy of them when they
  // are not aligned to the element size (libtorch's kernels may assume they
  // are). Throws what libtorch throws.
  at::Tensor Tensor(const InputView& view);

  // To be called once the engine holds none of the call's tensors: every
  // borrowed storage still referenced (by the model) gets a copy of its
  // bytes as its own memory, so that all tensors over it stay valid after
  // the caller frees its bytes. `kept` (may be null) receives the number of
  // such storages. FAILED when a copy cannot be allocated; the model then
  // still refers to the caller's bytes and must never run again.
  Status Reclaim(size_t* kept);

 private:
  std::vector<c10::Storage> borrowed_;
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_BORROWED_INPUTS_H_
