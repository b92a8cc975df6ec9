// Log statements of the daemon. Every record of the daemon belongs to the
// serving submodule, so the daemon's code names only the level:
//
//   SERVING_LOG_ERROR << "failed to set shape, invalid dim num " << dim;
//
// Each macro is a QV_LOG statement and keeps its properties: below the
// submodule's threshold nothing is built or evaluated, and the statement is
// safe inside an unbraced if.
#ifndef QUARVEL_SERVING_CORE_UTIL_SERVING_LOG_H_
#define QUARVEL_SERVING_CORE_UTIL_SERVING_LOG_H_

#include "qv_log.h"

#define SERVING_LOG_INFO \
  QV_LOG(::quarvel::kSubmoduleServing, ::quarvel::kLogLevelInfo)
#define SERVING_LOG_WARNING \
  QV_LOG(::quarvel::kSubmoduleServing, ::quarvel::kLogLevelWarning)
#define SERVING_LOG_ERROR \
  QV_LOG(::quarvel::kSubmoduleServing, ::quarvel::kLogLevelError)

#endif  // QUARVEL_SERVING_CORE_UTIL_SERVING_LOG_H_
