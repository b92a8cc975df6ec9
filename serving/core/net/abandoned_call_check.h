// Tells a prediction, before and after it waits for its turn, whether its
// client has gone (its deadline passed, its stream was reset, its
// connection closed), so that it can end CANCELLED without running the
// model.
//
// Asking gRPC is not free: a sync server learns of a cancellation only by
// polling the call's own completion queue, which goes through gRPC's
// poller and its locks on the asking thread, the second time while that
// thread holds the prediction lock. Asked twice per call, it
// cut the throughput of a model that takes microseconds by a fifth at 32
// calls in flight. A deadline that has passed is seen without asking, from
// the call's deadline and the clock. For the rest, skipping a cancelled
// call saves one prediction, so the check asks only when that pays:
// - while predictions take at least kWorthAsking (judged by the last one);
// - while the flood guard sees a connection with more calls alive than it
//   may have streams open, the mark of streams reset by the thousand,
//   whatever predictions take.
// Otherwise a cancelled call runs, and gRPC drops its answer, as it does
// for one whose client leaves while it runs.
//
// Threads: gRPC's server threads, any number at once.
#ifndef QUARVEL_SERVING_CORE_NET_ABANDONED_CALL_CHECK_H_
#define QUARVEL_SERVING_CORE_NET_ABANDONED_CALL_CHECK_H_

#include <grpcpp/server_context.h>

#include <atomic>
#include <chrono>

#include "serving/core/net/call_flood_guard.h"

namespace quarvel {
namespace serving {

class AbandonedCallCheck {
 public:
  // Asking costs about 6 us a call (two looks, measured at 32 calls in
  // flight): about 1% of a prediction this long.
  static constexpr std::chrono::microseconds kWorthAsking{500};

  // `flood_guard` may be null (no guard counts calls); otherwise it must
  // outlive the check.
  explicit AbandonedCallCheck(const CallFloodGuard* flood_guard)
      : flood_guard_(flood_guard) {}

  AbandonedCallCheck(const AbandonedCallCheck&) = delete;
  AbandonedCallCheck& operator=(const AbandonedCallCheck&) = delete;

  // Whether the call's client has gone, as far as it pays to ask.
  bool ClientGone(const grpc::ServerContextBase& context) const;
  // Called after every prediction with the time it took.
  void RecordPrediction(std::chrono::steady_clock::duration took);

 private:
  const CallFloodGuard* const flood_guard_;
  // Until a prediction has been timed, asking is taken to pay.
  std::atomic<bool> predictions_long_{true};
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_NET_ABANDONED_CALL_CHECK_H_
