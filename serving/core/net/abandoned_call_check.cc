#include "serving/core/net/abandoned_call_check.h"

namespace quarvel {
namespace serving {

bool AbandonedCallCheck::ClientGone(
    const grpc::ServerContextBase& context) const {
  // A deadline that has passed costs only a clock read to see, and its
  // client gets DEADLINE_EXCEEDED whatever the daemon answers.
  if (context.deadline() <= std::chrono::system_clock::now()) return true;
  const bool worth_asking =
      predictions_long_.load(std::memory_order_relaxed) ||
      (flood_guard_ != nullptr && flood_guard_->StreamsResetUnderCalls());
  return worth_asking && context.IsCancelled();
}

void AbandonedCallCheck::RecordPrediction(
    std::chrono::steady_clock::duration took) {
  predictions_long_.store(took >= kWorthAsking, std::memory_order_relaxed);
}

}  // namespace serving
}  // namespace quarvel
