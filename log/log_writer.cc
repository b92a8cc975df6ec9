// Minimal writer: one line per record on standard error.
#include <unistd.h>

#include <string>

#include "qv_log.h"

namespace quarvel {

int g_qv_submodule_log_levels[kSubmoduleCount] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};

std::function<void(ExceptionType, const std::string&)>
    LogWriter::exception_handler_;
std::function<void(std::ostringstream&)> LogWriter::trace_provider_;

void LogWriter::operator<(const LogStream& stream) const {
  std::string line = std::string(location_.file) + ":" +
                     std::to_string(location_.line) + " " + stream.str() + "\n";
  ssize_t ignored = write(2, line.data(), line.size());
  (void)ignored;
}

}  // namespace quarvel
