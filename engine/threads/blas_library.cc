/*
 * Finds the loaded library that defines sgemm_, asks it for its name and threading, and words the
 * result as one line of text. FindBlasLibrary goes from the symbol's address to the file that
 * holds it, then to a handle on that file, through which the optional OpenBLAS and BLIS functions
 * are looked up. Each step that fails returns what is known so far, so a BlasLibrary may be only
 * partly filled. BlasLibraryText tells these cases apart by the empty file, the null setter and
 * kUnknown.
 */
#include "threads/blas_library.h"

#include <dlfcn.h>

namespace quarvel {
namespace inference {
namespace {

// OpenBLAS exports these without a header. openblas_get_parallel: 0 for a
// sequential build, 1 for its own thread pool, 2 for OpenMP.
using OpenBlasGetText = char* (*)();
using OpenBlasGetParallel = int (*)();
using BlisGetText = const char* (*)();

// `symbol` in `handle` or the libraries it depends on (OpenBLAS's
// libblas.so.3 forwards to libopenblas.so.0, where the setters are).
template <typename Function>
Function Lookup(void* handle, const char* symbol) {
  // A missing symbol gives a null function pointer, so a result must be tested before it is
  // called.
  return reinterpret_cast<Function>(dlsym(handle, symbol));
}

void AskOpenBlas(void* handle, BlasLibrary& blas) {
  const auto get_config =
      Lookup<OpenBlasGetText>(handle, "openblas_get_config");
  const auto get_parallel =
      Lookup<OpenBlasGetParallel>(handle, "openblas_get_parallel");
  // Without both functions `blas` stays untouched, and its kUnknown threading sends the caller on
  // to try BLIS.
  if (get_config == nullptr || get_parallel == nullptr) return;
  // "OpenBLAS 0.3.21 NO_LAPACKE DYNAMIC_ARCH ...": its name and version.
  const std::string config = get_config();
  // The second space ends the version: in the example the spaces are at 8 and 15, and substr(0,
  // 15) keeps "OpenBLAS 0.3.21". With fewer than two spaces find gives npos, and the whole text is
  // kept.
  const size_t version_end = config.find(' ', config.find(' ') + 1);
  blas.name = config.substr(0, version_end);
  const auto get_corename =
      Lookup<OpenBlasGetText>(handle, "openblas_get_corename");
  if (get_corename != nullptr) {
    blas.name += std::string(", ") + get_corename() + " kernels";
  }
  switch (get_parallel()) {
    case 0:
      blas.threading = BlasThreading::kSequential;
      break;
    case 1:
      blas.threading = BlasThreading::kOwnPool;
      break;
    case 2:
      blas.threading = BlasThreading::kOpenMp;
      break;
    default:
      break;
  }
  // Stays null if the library lacks the setter, which BlasLibraryText checks before it looks at
  // the threading.
  blas.set_threads = Lookup<void (*)(int)>(handle, "openblas_set_num_threads");
}

const char* ThreadingText(BlasThreading threading) {
  switch (threading) {
    case BlasThreading::kSequential:
      return "sequential build";
    case BlasThreading::kOwnPool:
      return "build with its own thread pool";
    case BlasThreading::kOpenMp:
      return "OpenMP build";
    case BlasThreading::kUnknown:
      break;
  }
  return "threading unknown";
}

}  // namespace

BlasLibrary FindBlasLibrary() {
  BlasLibrary blas;
  void* const sgemm = dlsym(RTLD_DEFAULT, "sgemm_");
  Dl_info info{};
  // `file` stays empty on this path alone, and BlasLibraryText takes that to mean no library was
  // found.
  if (sgemm == nullptr || dladdr(sgemm, &info) == 0 ||
      info.dli_fname == nullptr) {
    blas.name = "none found";
    return blas;
  }
  blas.file = info.dli_fname;
  blas.name = "an unknown library";
  // Already loaded: RTLD_NOLOAD only hands out a reference to it.
  void* const handle = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) return blas;
  AskOpenBlas(handle, blas);
  // A BLIS library gets only a name here: its threading stays kUnknown and its setter null.
  if (blas.threading == BlasThreading::kUnknown) {
    const auto version =
        Lookup<BlisGetText>(handle, "bli_info_get_version_str");
    if (version != nullptr) blas.name = std::string("BLIS ") + version();
  }
  // Drops only the reference taken above; `name` holds copies of the library's strings.
  dlclose(handle);
  return blas;
}

std::string BlasLibraryText(const BlasLibrary& blas) {
  std::string text = "BLAS library: " + blas.name;
  if (blas.file.empty()) {
    return text + "; libtorch runs its matrix products itself";
  }
  text += std::string(" (") + ThreadingText(blas.threading) + ") from " +
          blas.file + ": ";
  if (blas.set_threads == nullptr) {
    return text + "it keeps its own thread count";
  }
  switch (blas.threading) {
    case BlasThreading::kOpenMp:
      return text +
             "matrix products run on libtorch's intra-op team, at each "
             "call's thread count";
    case BlasThreading::kOwnPool:
      return text +
             "held at one thread, since its pool would run beside libtorch's "
             "intra-op team and its idle threads spin; its OpenMP build runs "
             "matrix products on the team's threads";
    case BlasThreading::kSequential:
      return text + "one thread, the caller's";
    case BlasThreading::kUnknown:
      break;
  }
  // Reached when OpenBLAS has a setter but reported a threading value other than 0, 1 or 2.
  return text + "held at one thread";
}

}  // namespace inference
}  // namespace quarvel
