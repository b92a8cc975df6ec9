#include "model/borrowed_inputs.h"

#include <ATen/ops/empty.h>
#include <ATen/ops/from_blob.h>
#include <c10/core/CPUAllocator.h>
#include <c10/core/StorageImpl.h>
#include <c10/util/Exception.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "engine_status.h"

namespace quarvel {
namespace inference {

at::Tensor BorrowedInputs::Tensor(const InputView& view) {
  const at::TensorOptions options =
      at::TensorOptions().dtype(view.type->scalar_type);
  const bool aligned =
      reinterpret_cast<uintptr_t>(view.data) % view.type->size == 0;
  if (view.data != nullptr && aligned) {
    // The model only reads the caller's bytes: TorchModel::Run says so.
    at::Tensor tensor =
        at::from_blob(const_cast<void*>(view.data), view.shape, options);
    borrowed_.push_back(tensor.storage());
    return tensor;
  }
  at::Tensor copy = at::empty(view.shape, options);
  if (view.byte_count > 0) {
    std::memcpy(copy.data_ptr(), view.data, view.byte_count);
  }
  return copy;
}

Status BorrowedInputs::Reclaim(size_t* kept) {
  size_t kept_count = 0;
  for (c10::Storage& storage : borrowed_) {
    // Only this list holds a storage the model let go of.
    if (storage.use_count() == 1) continue;
    ++kept_count;
    const size_t byte_count = storage.nbytes();
    try {
      at::DataPtr owned = c10::GetCPUAllocator()->allocate(byte_count);
      if (byte_count > 0) {
        std::memcpy(owned.get(), storage.data(), byte_count);
      }
      // Every tensor over this storage, the model's included, now reads
      // the copy; the old pointer had no deleter to run.
      storage.unsafeGetStorageImpl()->set_data_ptr_noswap(std::move(owned));
    } catch (const c10::Error& e) {
      return Failure("cannot copy the " + std::to_string(byte_count) +
                     " bytes of an input the model keeps after the call: " +
                     e.what_without_backtrace());
    } catch (const std::bad_alloc&) {
      return Failure("cannot copy the " + std::to_string(byte_count) +
                     " bytes of an input the model keeps after the call: "
                     "out of memory");
    }
  }
  borrowed_.clear();
  if (kept != nullptr) *kept = kept_count;
  return Status();
}

}  // namespace inference
}  // namespace quarvel
