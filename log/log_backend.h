// The process-wide destination of records, configured from the environment.
//
// QUARVEL_LOG_LEVEL sets the threshold of every submodule: info, warning or
// error (any case) or 1 to 3; info when unset or empty. QUARVEL_LOG_FORMAT
// picks the layout: text or json (any case); text when unset or empty. A
// value outside these is reported once, as a warning record on standard
// error, and the default is kept.
//
// The backend is created on first use, and the library uses it once while it
// loads, so the configuration is in place before main runs whatever order
// the shared libraries' initialisers run in. It is never destroyed, so that
// statements in other objects' destructors at exit still have somewhere to
// write.
#ifndef QUARVEL_LOG_LOG_BACKEND_H_
#define QUARVEL_LOG_LOG_BACKEND_H_

#include <spdlog/details/log_msg.h>

#include <string_view>

#include "fd_sink.h"

namespace quarvel::log_internal {

class LogBackend {
 public:
  static LogBackend& Instance();

  LogBackend(const LogBackend&) = delete;
  LogBackend& operator=(const LogBackend&) = delete;

  // Writes one record to standard error. Any thread.
  void Write(const spdlog::details::log_msg& msg) { sink_.log(msg); }

 private:
  LogBackend();

  // Reports, whatever the thresholds, that the setting `name`=`value` was
  // ignored, what is accepted instead and the default kept.
  void ReportIgnoredSetting(std::string_view name, std::string_view value,
                            std::string_view accepted,
                            std::string_view kept_default);

  FdSink sink_;
};

}  // namespace quarvel::log_internal

#endif  // QUARVEL_LOG_LOG_BACKEND_H_
