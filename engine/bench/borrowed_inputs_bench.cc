// What taking back kept inputs adds to a call: one input tensor made over
// borrowed bytes and dropped, straight through libtorch as the engine did
// before, and through BorrowedInputs with the Reclaim that follows every
// call; and, for a model that keeps its input, the copy Reclaim makes.
#include <ATen/ops/from_blob.h>
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "model/borrowed_inputs.h"
#include "model/element_types.h"

namespace quarvel {
namespace inference {
namespace {

InputView FloatView(const std::vector<float>& values) {
  InputView view;
  view.type = FindElementType(kTypeFloat32);
  view.shape = {static_cast<int64_t>(values.size())};
  view.data = values.data();
  view.byte_count = values.size() * sizeof(float);
  return view;
}

void BM_InputFromBlob(benchmark::State& state) {
  std::vector<float> values(static_cast<size_t>(state.range(0)));
  const InputView view = FloatView(values);
  for (auto _ : state) {
    at::Tensor tensor = at::from_blob(const_cast<void*>(view.data), view.shape,
                                      at::TensorOptions().dtype(at::kFloat));
    benchmark::DoNotOptimize(tensor.data_ptr());
  }
}
BENCHMARK(BM_InputFromBlob)->Arg(16);

void BM_InputBorrowedAndReclaimed(benchmark::State& state) {
  std::vector<float> values(static_cast<size_t>(state.range(0)));
  const InputView view = FloatView(values);
  for (auto _ : state) {
    BorrowedInputs borrowed;
    {
      at::Tensor tensor = borrowed.Tensor(view);
      benchmark::DoNotOptimize(tensor.data_ptr());
    }
    benchmark::DoNotOptimize(borrowed.Reclaim(nullptr));
  }
}
BENCHMARK(BM_InputBorrowedAndReclaimed)->Arg(16);

// The input stays referenced, as by a model's attribute: Reclaim copies it.
void BM_InputKeptAndCopied(benchmark::State& state) {
  std::vector<float> values(static_cast<size_t>(state.range(0)));
  const InputView view = FloatView(values);
  for (auto _ : state) {
    BorrowedInputs borrowed;
    const at::Tensor kept = borrowed.Tensor(view);
    benchmark::DoNotOptimize(borrowed.Reclaim(nullptr));
    benchmark::DoNotOptimize(kept.data_ptr());
  }
  state.SetBytesProcessed(state.iterations() * state.range(0) *
                          static_cast<int64_t>(sizeof(float)));
}
BENCHMARK(BM_InputKeptAndCopied)
    ->Arg(16)
    ->Arg(16 << 20)  // 64 MiB
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace inference
}  // namespace quarvel
