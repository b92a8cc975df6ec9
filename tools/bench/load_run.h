// One concurrency level of the load generator, over several channels with
// gRPC's callback API: a warm-up that is not counted, then a measured window
// bounded by time or by call count. Closed loop, N calls are kept in
// flight, each started when the one before it ends. Open loop (a rate), the
// k-th call is due at k/rate seconds after the start, is sent then or, with
// all N in flight, as soon as one ends, and its latency counts from when it
// was due: a server that falls behind cannot hide its queue.
#ifndef QUARVEL_TOOLS_BENCH_LOAD_RUN_H_
#define QUARVEL_TOOLS_BENCH_LOAD_RUN_H_

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "absl/status/statusor.h"
#include "inference.pb.h"
#include "qv_service.pb.h"
#include "tools/bench/latency_summary.h"
#include "tools/common/channel.h"

namespace quarvel {
namespace tools {

// The error key counted for a reply that differs from the request.
inline constexpr char kVerifyMismatch[] = "VERIFY_MISMATCH";

struct LoadConfig {
  std::string address;
  int concurrency = 1;
  int channels = 1;               // connections the calls are spread over
  double warmup_seconds = 0;
  double duration_seconds = 1;    // used when requests == 0
  uint64_t requests = 0;          // measured calls in all; 0: run for duration
  double call_timeout_seconds = 0;  // 0: no deadline
  bool verify = false;            // each reply must equal the request's tensors
  bool progress = false;          // a progress line on stderr
  double rate_per_second = 0;     // open loop at this rate; 0: closed loop
  // The level stops once every call (warm-up included) has failed for this
  // long, from the first failure after the last success to the latest;
  // 0: never.
  double give_up_seconds = 0;
  TlsOptions tls;
  // Set: every call is a ModelInfer carrying this request, the same inputs
  // as the PredictRequest in the standard protocol's form, in place of a
  // Predict.
  std::shared_ptr<const ::inference::ModelInferRequest> model_infer;
};

// Open loop: the rate counts as met when the calls were sent at no less
// than this share of it.
inline constexpr double kRateMetShare = 0.95;

struct LevelResult {
  int concurrency = 0;
  int channels = 0;
  uint64_t ok_calls = 0;
  double elapsed_seconds = 0;  // start of the measured window to its last reply
  LatencySummary latency;      // over the OK calls
  // Failed measured calls by gRPC code name, and kVerifyMismatch.
  std::map<std::string, uint64_t> errors;
  // For each key of `errors`, the message of one of its calls.
  std::map<std::string, std::string> error_samples;
  double rate_per_second = 0;  // the target rate; 0: closed loop
  // Open loop: the measured calls sent per second, from the window's start
  // to one interval after the last send; equal to the rate when every call
  // went out when due.
  double sent_per_second = 0;
  // Why the level stopped early ("every call failed for 2 s; the first:
  // UNAVAILABLE: ..."); empty when it ran to its end.
  std::string gave_up;

  double CallsPerSecond() const {
    return elapsed_seconds > 0 ? static_cast<double>(ok_calls) / elapsed_seconds : 0;
  }
  bool RateMet() const {
    return rate_per_second <= 0 || sent_per_second >= kRateMetShare * rate_per_second;
  }
  uint64_t ErrorCount() const;
};

// Runs one level. Fails only when a channel cannot connect; failed calls are
// counted in the result, and a level that gave up says so in it.
absl::StatusOr<LevelResult> RunLoadLevel(const qv_serving::PredictRequest& request,
                                         const LoadConfig& config);

}  // namespace tools
}  // namespace quarvel

#endif  // QUARVEL_TOOLS_BENCH_LOAD_RUN_H_
