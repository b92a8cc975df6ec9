// A session whose every call runs on an execution thread of its own.
#ifndef QUARVEL_ENGINE_THREADED_SESSION_H_
#define QUARVEL_ENGINE_THREADED_SESSION_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "qv_inference.h"
#include "threads/execution_thread.h"

namespace quarvel {
namespace inference {

// Hands each call of `session` to one ExecutionThread and waits for it, so
// that every model load and forward runs on the same thread, whichever
// thread calls (execution_thread.h tells why). Calls from several threads
// take turns, which the daemon's own serialisation already implies. The
// inner session is released after the thread has ended.
// The inner session's thread tuning (cpu_session.h) relies on this: every
// count it sets is set on the one thread, between forwards.
class ThreadedSession final : public InferSession {
 public:
  // How long either side of a hand-over may poll before it blocks: a little
  // more than a gRPC round trip on the loopback, so that calls that follow
  // each other closely find the thread awake (execution_thread.h says when
  // each side polls at all).
  static constexpr std::chrono::microseconds kDefaultSpin{400};

  // `on_start` runs on the execution thread before anything else (the
  // per-thread part of libtorch's thread settings). Throws
  // std::system_error when no thread can be started.
  ThreadedSession(std::shared_ptr<InferSession> session,
                  std::function<void()> on_start,
                  std::chrono::microseconds spin = kDefaultSpin);

  Status ReleaseDevice() override;
  Status LoadModelFromFile(const std::string& file_name,
                           uint32_t& model_id) override;
  Status ReleaseModel(uint32_t model_id) override;
  Status ExecuteModel(uint32_t model_id, const RequestBase& request,
                      ReplyBase& reply) override;
  Status ExecuteModel(uint32_t model_id,
                      const ImagesRequestBase& images_request,
                      const RequestBase& request, ReplyBase& reply) override;
  // Answered on the calling thread: a description never waits for a
  // forward.
  Status DescribeModel(uint32_t model_id,
                       ModelDescription& description) override;
  // The process's metrics, which every session records into; answered on
  // the calling thread.
  Status RenderMetrics(std::string& text) override;

 private:
  const std::shared_ptr<InferSession> session_;
  ExecutionThread thread_;  // last: ends first, and starts after the above
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_THREADED_SESSION_H_
