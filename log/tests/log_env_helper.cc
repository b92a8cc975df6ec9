// Child process of log_env_test: logs a fixed set of records, configured only
// by the environment it was started with.
//
//   quarvel_log_env_helper          one record per submodule and level,
//                                   "<submodule> <level>"
//   quarvel_log_env_helper tricky   one error record with text that needs
//                                   escaping
#include <cstring>

#include "qv_log.h"

int main(int argc, char** argv) {
  using quarvel::kLogLevelError;
  using quarvel::kLogLevelInfo;
  using quarvel::kLogLevelWarning;
  using quarvel::kSubmoduleInference;
  using quarvel::kSubmoduleServing;
  if (argc > 1 && std::strcmp(argv[1], "tricky") == 0) {
    QV_LOG(kSubmoduleServing, kLogLevelError)
        << "tricky \"quoted\" C:\\dir\x01 caf\xc3\xa9 \xff\nend\n";
    return 0;
  }
  QV_LOG(kSubmoduleServing, kLogLevelInfo) << "serving info";
  QV_LOG(kSubmoduleServing, kLogLevelWarning) << "serving warning";
  QV_LOG(kSubmoduleServing, kLogLevelError) << "serving error";
  QV_LOG(kSubmoduleInference, kLogLevelInfo) << "inference info";
  QV_LOG(kSubmoduleInference, kLogLevelWarning) << "inference warning";
  QV_LOG(kSubmoduleInference, kLogLevelError) << "inference error";
  return 0;
}
