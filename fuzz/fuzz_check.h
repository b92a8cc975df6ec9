// Property checks inside fuzz targets. A failed check prints what went wrong
// and aborts, which libFuzzer and the corpus replay both report as a crash
// on the current input.
#ifndef QUARVEL_FUZZ_FUZZ_CHECK_H_
#define QUARVEL_FUZZ_FUZZ_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define QUARVEL_FUZZ_CHECK(condition, what)                             \
  do {                                                                  \
    if (!(condition)) {                                                 \
      std::fprintf(stderr, "%s:%d: check failed: %s (%s)\n", __FILE__, \
                   __LINE__, #condition, what);                         \
      std::abort();                                                     \
    }                                                                   \
  } while (0)

#endif  // QUARVEL_FUZZ_FUZZ_CHECK_H_
