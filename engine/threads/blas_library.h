// Which BLAS library serves libtorch's matrix products, and how it runs
// threads.
#ifndef QUARVEL_ENGINE_BLAS_LIBRARY_H_
#define QUARVEL_ENGINE_BLAS_LIBRARY_H_

#include <string>

namespace quarvel {
namespace inference {

enum class BlasThreading {
  // A library the engine cannot ask: it keeps whatever count it has.
  kUnknown,
  // One thread, the caller's.
  kSequential,
  // A thread pool of its own (OpenBLAS's pthread build), beside libtorch's
  // OpenMP team.
  kOwnPool,
  // OpenMP (OpenBLAS's OpenMP build): called outside a parallel region, it
  // runs on the calling thread's OpenMP team, the one libtorch's intra-op
  // loops use; called inside one, on one thread.
  kOpenMp,
};

struct BlasLibrary {
  // "OpenBLAS 0.3.21, Zen kernels", or
  // what is known of another library.
  std::string name;
  // The file that defines sgemm_, as the dynamic linker found it.
  std::string file;
  BlasThreading threading = BlasThreading::kUnknown;
  // Sets the library's thread count for the calls that follow from the
  // calling thread (OpenBLAS: also that thread's OpenMP count); null when
  // the library has no such setter.
  void (*set_threads)(int) = nullptr;
};

// Looks up, in the libraries already loaded, the one whose sgemm_ libtorch
// calls, and asks it what it is. Any thread; cheap, but meant to run once.
BlasLibrary FindBlasLibrary();

// The start-up line: the library, its file, its threading and what the
// engine does with it, e.g. "BLAS library: OpenBLAS 0.3.21 ... (OpenMP
// build) from /usr/lib/x86_64-linux-gnu/openblas-openmp/libblas.so.3:
// matrix products run on libtorch's intra-op team, at each call's thread
// count".
std::string BlasLibraryText(const BlasLibrary& blas);

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_BLAS_LIBRARY_H_
