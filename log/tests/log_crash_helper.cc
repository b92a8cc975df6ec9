// Child process of log_crash_test: logs numbered info records, then ends the
// way its argument says, so the test can see which records reached standard
// error.
//
//   quarvel_log_crash_helper segv|abort|term|exit COUNT
//
// segv writes through a null pointer, abort calls std::abort, term raises
// SIGTERM, exit returns from main.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "qv_log.h"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string end = argv[1];
  const int count = std::atoi(argv[2]);
  for (int i = 0; i < count; ++i) {
    QV_LOG(quarvel::kSubmoduleServing, quarvel::kLogLevelInfo)
        << "record " << i;
  }
  if (end == "segv") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  } else if (end == "abort") {
    std::abort();
  } else if (end == "term") {
    std::raise(SIGTERM);
  } else if (end != "exit") {
    return 2;
  }
  return 0;
}
