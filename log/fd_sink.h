// An spdlog sink that writes each record to a file descriptor the moment it
// is logged, in one write(2) call.
//
// Nothing is buffered in the process, so a record is never lost at exit or in
// a crash right after it was logged, and each record reaches the descriptor
// whole. The base class's mutex serialises formatting and writing: should the
// kernel take a record only in part (a pipe with little room left), the rest
// follows before any other thread's record.
#ifndef QUARVEL_LOG_FD_SINK_H_
#define QUARVEL_LOG_FD_SINK_H_

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>

namespace quarvel::log_internal {

class FdSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Does not own `fd`: standard error outlives every record.
  FdSink(int fd, std::unique_ptr<spdlog::formatter> formatter);

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override;
  // Every record is already written through when sink_it_ returns.
  void flush_() override {}

 private:
  const int fd_;
};

}  // namespace quarvel::log_internal

#endif  // QUARVEL_LOG_FD_SINK_H_
