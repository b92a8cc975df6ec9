// The BLAS library the engine runs, as the dynamic linker found it for
// this test, which loads libtorch only through the engine library, as the
// daemon does.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "threads/blas_library.h"
#include "threads/thread_settings.h"

namespace quarvel {
namespace inference {
namespace {

TEST(EngineBlasThreadsTest, TheOpenMpBuildIsLoadedAndFollowsTheIntraOpCount) {
  const BlasLibrary blas = FindBlasLibrary();
  ASSERT_EQ(blas.threading, BlasThreading::kOpenMp) << BlasLibraryText(blas);
  EXPECT_NE(blas.file.find("openblas-openmp"), std::string::npos) << blas.file;
  EXPECT_NE(BlasLibraryText(blas).find("OpenMP build"), std::string::npos)
      << BlasLibraryText(blas);
  const auto get_threads = reinterpret_cast<int (*)()>(
      dlsym(RTLD_DEFAULT, "openblas_get_num_threads"));
  ASSERT_NE(get_threads, nullptr);
  // Down to one and up again: OpenBLAS's OpenMP build stays at one thread
  // once it has run a product at one, unless it is told the count.
  for (const int threads : {3, 1, 4, 2}) {
    SetIntraOpThreads(threads);
    EXPECT_EQ(get_threads(), threads);
  }
}

}  // namespace
}  // namespace inference
}  // namespace quarvel
