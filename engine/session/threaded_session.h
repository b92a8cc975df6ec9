// A session whose every call runs on an execution thread of its own.
#ifndef QUARVEL_ENGINE_THREADED_SESSION_H_
#define QUARVEL_ENGINE_THREADED_SESSION_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "qv_inference.h"
#include "threads/execution_thread.h"
#include "threads/idle_cpus.h"
#include "threads/thread_tuner.h"

namespace quarvel {
namespace inference {

// Hands each call of `session` to one ExecutionThread and waits for it, so
// that every model load and forward runs on the same thread, whichever
// thread calls (execution_thread.h tells why). Calls from several threads
// take turns, which the daemon's own serialisation already implies. The
// inner session is released after the thread has ended.
//
// With a tuner, each forward runs at the intra-op thread count the tuner
// chooses for its model and input shapes (thread_tuner.h); the count is set
// on the execution thread between forwards, never during one.
class ThreadedSession final : public InferSession {
 public:
  // How long either side of a hand-over may poll before it blocks: a little
  // more than a gRPC round trip on the loopback, so that calls that follow
  // each other closely find the thread awake (execution_thread.h says when
  // each side polls at all).
  static constexpr std::chrono::microseconds kDefaultSpin{400};

  // `on_start` runs on the execution thread before anything else (the
  // per-thread part of libtorch's thread settings). `tune_up_to` is the
  // thread budget the tuner chooses within; 0 leaves the count as it is.
  // Throws std::system_error when no thread can be started.
  ThreadedSession(std::shared_ptr<InferSession> session,
                  std::function<void()> on_start, uint64_t tune_up_to,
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

 private:
  // Runs on the execution thread: picks the thread count, forwards, and
  // records the time. `images_request` may be null.
  Status TunedExecute(uint32_t model_id,
                      const ImagesRequestBase* images_request,
                      const RequestBase& request, ReplyBase& reply);

  const std::shared_ptr<InferSession> session_;
  // Used on the execution thread only.
  IdleCpuMeter idle_cpus_;              // what the tuner may explore
  std::unique_ptr<ThreadTuner> tuner_;  // null: counts stay as configured
  int current_threads_ = 0;             // the count last set; 0 for none
  std::string call_key_;                // TunedExecute's, kept for its room
  ExecutionThread thread_;  // last: ends first, and starts after the above
};

}  // namespace inference
}  // namespace quarvel

#endif  // QUARVEL_ENGINE_THREADED_SESSION_H_
