#include "tools/bench/load_run.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "tools/common/channel.h"
#include "tools/common/open_inference.h"
#include "tools/common/status_code_name.h"
#include "tools/common/tls_check.h"

namespace quarvel {
namespace tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPredictMethod[] = "/qv_serving.QVService/Predict";
constexpr auto kConnectTimeout = std::chrono::seconds(10);
// How long the call that asks why a connection failed may take.
constexpr auto kProbeTimeout = std::chrono::seconds(2);
constexpr size_t kStatusCodes = 17;

enum class Phase { kWarmup, kMeasure, kStop };

bool SameTensors(const qv_serving::PredictRequest& request,
                 const qv_serving::PredictReply& reply) {
  if (reply.result_size() != request.data_size()) return false;
  for (int i = 0; i < request.data_size(); ++i) {
    const qv_serving::Tensor& sent = request.data(i);
    const qv_serving::Tensor& got = reply.result(i);
    if (sent.tensor_type() != got.tensor_type() ||
        sent.tensor_shape().dims_size() != got.tensor_shape().dims_size() ||
        sent.data() != got.data()) {
      return false;
    }
    for (int d = 0; d < sent.tensor_shape().dims_size(); ++d) {
      if (sent.tensor_shape().dims(d) != got.tensor_shape().dims(d)) return false;
    }
  }
  return true;
}

class LoadRun;

// One call in flight at a time. Closed loop, when it completes its slot
// starts the next; open loop, the pacer hands the slot its next call.
// Threads: a slot's calls run one after another, so its fields are only
// touched by one callback (or the starting thread) at a time; gRPC orders
// a call's start before its completion callback, and the pacer takes a slot
// back only under the run's mutex, after the callback is done with it.
struct CallSlot {
  LoadRun* run = nullptr;
  grpc::GenericStub* stub = nullptr;
  std::unique_ptr<grpc::ClientContext> context;
  grpc::ByteBuffer response;
  // When the call was sent (closed loop) or due (open loop): its latency
  // counts from here.
  Clock::time_point start;
  bool measured = false;
  std::vector<int64_t> latencies_ns;
  std::array<uint64_t, kStatusCodes> errors{};
  std::array<std::string, kStatusCodes> error_samples;  // the first message
  uint64_t mismatches = 0;
  Clock::time_point last_end{};
};

class LoadRun {
 public:
  LoadRun(const qv_serving::PredictRequest& request, const LoadConfig& config)
      : request_(request), config_(config) {
    bool own_buffer = false;
    if (config.model_infer) {
      method_ = kModelInferMethod;
      grpc::SerializationTraits<::inference::ModelInferRequest>::Serialize(
          *config.model_infer, &request_bytes_, &own_buffer);
    } else {
      grpc::SerializationTraits<qv_serving::PredictRequest>::Serialize(
          request, &request_bytes_, &own_buffer);
    }
  }

  absl::StatusOr<LevelResult> Run() {
    for (int c = 0; c < config_.channels; ++c) {
      channels_.push_back(CreateChannel(config_.address, config_.tls, c));
      if (!channels_.back()->WaitForConnected(std::chrono::system_clock::now() + kConnectTimeout)) {
        const grpc::Status why = ProbeConnection(channels_.back(), kProbeTimeout);
        return absl::UnavailableError(absl::StrCat(
            "cannot connect to ", config_.address, " within ",
            kConnectTimeout.count(), " s",
            why.ok() ? ""
                     : absl::StrCat(": ", StatusCodeName(why.error_code()), ": ",
                                    MessageWithHint(config_.tls, why))));
      }
      stubs_.push_back(std::make_unique<grpc::GenericStub>(channels_.back()));
    }
    slots_.resize(config_.concurrency);
    for (int i = 0; i < config_.concurrency; ++i) {
      slots_[i].run = this;
      slots_[i].stub = stubs_[i % stubs_.size()].get();
    }
    run_start_ = Clock::now();
    const Clock::time_point measure_start =
        config_.rate_per_second > 0 ? Pace() : KeepInFlight();
    if (config_.progress) std::fprintf(stderr, "\r\033[K");
    return Collect(measure_start);
  }

  void OnDone(CallSlot& slot, const grpc::Status& status) {
    const Clock::time_point end = Clock::now();
    NoteOutcome(status, end);
    if (slot.measured) {
      if (!status.ok()) {
        size_t code = static_cast<size_t>(status.error_code());
        if (code >= kStatusCodes) code = static_cast<size_t>(grpc::StatusCode::UNKNOWN);
        if (slot.errors[code]++ == 0) slot.error_samples[code] = status.error_message();
      } else if (config_.verify && !ReplyMatches(slot.response)) {
        ++slot.mismatches;
      } else {
        slot.latencies_ns.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(end - slot.start).count());
      }
      slot.last_end = end;
      measured_done_.fetch_add(1, std::memory_order_relaxed);
    }
    if (config_.rate_per_second > 0) {
      std::lock_guard<std::mutex> lock(mutex_);
      free_slots_.push_back(&slot);
      slot_freed_.notify_all();
      return;
    }
    StartNextOrRetire(slot);
  }

 private:
  static Clock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds));
  }

  static int64_t Nanoseconds(Clock::time_point time) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(time.time_since_epoch())
        .count();
  }

  // Keeps the failure streak that GiveUpDue reads; any thread.
  void NoteOutcome(const grpc::Status& status, Clock::time_point end) {
    if (status.ok()) {
      if (failing_since_ns_.load(std::memory_order_relaxed) != 0) {
        failing_since_ns_.store(0, std::memory_order_relaxed);
      }
      return;
    }
    const int64_t now_ns = Nanoseconds(end);
    last_failure_ns_.store(now_ns, std::memory_order_relaxed);
    int64_t none = 0;
    if (failing_since_ns_.compare_exchange_strong(none, now_ns)) {
      std::lock_guard<std::mutex> lock(streak_mutex_);
      streak_start_ = absl::StrCat(StatusCodeName(status.error_code()), ": ",
                                   status.error_message());
    }
  }

  // True once every call has failed for config_.give_up_seconds: the
  // failures since the last success span that long, so a single failure
  // followed by a slow call that is still running does not count. Then
  // stops the run; any thread that waits on the run's progress calls it.
  bool GiveUpDue() {
    if (gave_up_.load()) return true;
    if (config_.give_up_seconds <= 0) return false;
    const int64_t since = failing_since_ns_.load(std::memory_order_relaxed);
    const int64_t last = last_failure_ns_.load(std::memory_order_relaxed);
    const int64_t window_ns = static_cast<int64_t>(config_.give_up_seconds * 1e9);
    if (since == 0 || last - since < window_ns) return false;
    gave_up_.store(true);
    phase_.store(Phase::kStop);
    return true;
  }

  // Closed loop: every slot chains its calls until the run stops. Returns
  // when the measured window began.
  Clock::time_point KeepInFlight() {
    const bool warm_up = config_.warmup_seconds > 0;
    phase_.store(warm_up ? Phase::kWarmup : Phase::kMeasure);
    Clock::time_point measure_start = run_start_;
    active_slots_ = config_.concurrency;
    for (CallSlot& slot : slots_) StartNextOrRetire(slot);
    measure_start_.store(measure_start);
    if (warm_up) {
      WaitUntil(run_start_ + Seconds(config_.warmup_seconds), "warm-up");
      if (!GiveUpDue()) {
        measure_start = Clock::now();
        measure_start_.store(measure_start);
        phase_.store(Phase::kMeasure);
      }
    }
    if (config_.requests == 0 && !GiveUpDue()) {
      WaitUntil(measure_start + Seconds(config_.duration_seconds), "measuring");
      phase_.store(Phase::kStop);
    }
    WaitUntil(Clock::time_point::max(), "finishing");
    return measure_start;
  }

  // Open loop, on the calling thread: the k-th call is due at run start +
  // k/rate. It is sent when due, or once a slot is free when all are busy;
  // the schedule never waits for replies. The phase of a call is that of
  // the time it was due. Returns when the measured window began.
  Clock::time_point Pace() {
    const Clock::time_point measure_start =
        run_start_ + Seconds(config_.warmup_seconds);
    measure_start_.store(measure_start);
    const Clock::time_point measure_end =
        config_.requests == 0
            ? measure_start + Seconds(config_.duration_seconds)
            : Clock::time_point::max();
    for (CallSlot& slot : slots_) free_slots_.push_back(&slot);
    uint64_t measured_sent = 0;
    Clock::time_point last_send = measure_start;
    for (uint64_t k = 0;; ++k) {
      const Clock::time_point due =
          run_start_ + Seconds(static_cast<double>(k) / config_.rate_per_second);
      if (due >= measure_end) break;
      const bool measured = due >= measure_start;
      // Warm-up calls still unsent when the measured window opens are
      // dropped: the window's schedule is not to start behind.
      if (!measured && Clock::now() >= measure_start) continue;
      if (measured && config_.requests > 0 && tickets_++ >= config_.requests) break;
      CallSlot* slot = nullptr;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        while (Clock::now() < due && !GiveUpDue()) {
          slot_freed_.wait_until(lock, std::min(due, NextProgress()));
          PrintProgress(measured ? "measuring" : "warm-up");
        }
        while (free_slots_.empty() && !GiveUpDue()) {
          slot_freed_.wait_until(lock, NextProgress());
          PrintProgress(measured ? "measuring" : "warm-up");
        }
        if (GiveUpDue()) break;
        slot = free_slots_.back();
        free_slots_.pop_back();
      }
      slot->measured = measured;
      if (measured) {
        ++measured_sent;
        last_send = Clock::now();
      }
      StartCall(*slot, due);
    }
    if (measured_sent > 0) {
      const double sending =
          std::chrono::duration<double>(last_send - measure_start).count() +
          1 / config_.rate_per_second;
      sent_per_second_ = static_cast<double>(measured_sent) / sending;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    while (free_slots_.size() < slots_.size()) {
      slot_freed_.wait_until(lock, NextProgress());
      PrintProgress("finishing");
    }
    return measure_start;
  }

  bool ReplyMatches(grpc::ByteBuffer& bytes) const {
    if (config_.model_infer) {
      ::inference::ModelInferResponse response;
      return grpc::SerializationTraits<::inference::ModelInferResponse>::
                 Deserialize(&bytes, &response)
                     .ok() &&
             EchoesTensors(request_, response);
    }
    qv_serving::PredictReply reply;
    return grpc::SerializationTraits<qv_serving::PredictReply>::Deserialize(&bytes, &reply)
               .ok() &&
           SameTensors(request_, reply);
  }

  // Decides whether the slot makes another call; claims a ticket in
  // count-bounded runs.
  bool ClaimCall(CallSlot& slot) {
    const Phase phase = phase_.load();
    if (phase == Phase::kStop) return false;
    slot.measured = phase == Phase::kMeasure;
    if (slot.measured && config_.requests > 0 &&
        tickets_.fetch_add(1) >= config_.requests) {
      return false;
    }
    return true;
  }

  // gRPC may run a completion inline, inside the UnaryCall that started it
  // (a call that fails at once). Such re-entries are queued and started by
  // the outermost frame, so a run of instant failures cannot grow the stack.
  void StartNextOrRetire(CallSlot& first) {
    thread_local std::vector<CallSlot*>* queued = nullptr;
    if (queued != nullptr) {
      queued->push_back(&first);
      return;
    }
    std::vector<CallSlot*> queue = {&first};
    queued = &queue;
    while (!queue.empty()) {
      CallSlot* slot = queue.back();
      queue.pop_back();
      StartOrRetire(*slot);
    }
    queued = nullptr;
  }

  void StartOrRetire(CallSlot& slot) {
    if (!ClaimCall(slot)) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (--active_slots_ == 0) all_retired_.notify_all();
      return;
    }
    StartCall(slot, Clock::now());
  }

  // Sends the slot's next call; its latency counts from `start`.
  void StartCall(CallSlot& slot, Clock::time_point start) {
    slot.context = std::make_unique<grpc::ClientContext>();
    if (config_.call_timeout_seconds > 0) {
      slot.context->set_deadline(std::chrono::system_clock::now() +
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::duration<double>(config_.call_timeout_seconds)));
    }
    slot.response.Clear();
    slot.start = start;
    slot.stub->UnaryCall(slot.context.get(), method_, grpc::StubOptions(),
                         &request_bytes_, &slot.response,
                         [&slot](grpc::Status status) { slot.run->OnDone(slot, status); });
  }

  // Waits until the deadline or until every slot has retired, printing the
  // progress line meanwhile when asked to. Once the run gives up, waits for
  // the slots to retire whatever the deadline.
  void WaitUntil(Clock::time_point deadline, const char* stage) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (active_slots_ > 0 && (GiveUpDue() || Clock::now() < deadline)) {
      all_retired_.wait_until(lock, std::min(deadline, NextProgress()));
      PrintProgress(stage);
    }
  }

  static Clock::time_point NextProgress() {
    return Clock::now() + std::chrono::milliseconds(250);
  }

  // "concurrency 8: measuring, 3.0 s elapsed, 7.0 s left, 1234 calls
  // measured", when asked for. The time left is the level's: what remains
  // of warm-up and duration, or, for a call count, the remaining calls at
  // the pace measured so far (unknown before the first). At most four
  // times a second; called under mutex_.
  void PrintProgress(const char* stage) {
    if (!config_.progress) return;
    const Clock::time_point now = Clock::now();
    if (now < last_progress_ + std::chrono::milliseconds(250)) return;
    last_progress_ = now;
    const double elapsed = std::chrono::duration<double>(now - run_start_).count();
    const uint64_t done = measured_done_.load(std::memory_order_relaxed);
    double left = -1;
    if (config_.requests == 0) {
      left = std::max(0.0, config_.warmup_seconds + config_.duration_seconds - elapsed);
    } else if (done > 0 && done <= config_.requests) {
      const double measuring =
          std::chrono::duration<double>(now - measure_start_.load()).count();
      left = measuring * static_cast<double>(config_.requests - done) /
             static_cast<double>(done);
    }
    const std::string left_text = left < 0 ? "" : absl::StrFormat(", %.1f s left", left);
    std::fprintf(stderr, "\r\033[Kconcurrency %d: %s, %.1f s elapsed%s, %llu calls measured",
                 config_.concurrency, stage, elapsed, left_text.c_str(),
                 static_cast<unsigned long long>(done));
  }

  LevelResult Collect(Clock::time_point measure_start) {
    LevelResult result;
    result.concurrency = config_.concurrency;
    result.channels = config_.channels;
    std::vector<int64_t> latencies;
    Clock::time_point last_end = measure_start;
    std::array<uint64_t, kStatusCodes> errors{};
    std::array<std::string, kStatusCodes> samples;
    uint64_t mismatches = 0;
    for (CallSlot& slot : slots_) {
      latencies.insert(latencies.end(), slot.latencies_ns.begin(), slot.latencies_ns.end());
      last_end = std::max(last_end, slot.last_end);
      for (size_t c = 0; c < kStatusCodes; ++c) {
        if (errors[c] == 0 && slot.errors[c] > 0) samples[c] = slot.error_samples[c];
        errors[c] += slot.errors[c];
      }
      mismatches += slot.mismatches;
    }
    result.rate_per_second = config_.rate_per_second;
    result.sent_per_second = sent_per_second_;
    if (gave_up_.load()) {
      std::lock_guard<std::mutex> lock(streak_mutex_);
      result.gave_up = absl::StrFormat("every call failed for %g s; the first: %s",
                                       config_.give_up_seconds, streak_start_);
    }
    result.ok_calls = latencies.size();
    result.elapsed_seconds = std::chrono::duration<double>(last_end - measure_start).count();
    result.latency = Summarize(latencies);
    for (size_t c = 0; c < kStatusCodes; ++c) {
      if (errors[c] == 0) continue;
      const std::string name = StatusCodeName(static_cast<grpc::StatusCode>(c));
      result.errors[name] = errors[c];
      result.error_samples[name] =
          MessageWithHint(config_.tls, grpc::Status(static_cast<grpc::StatusCode>(c), samples[c]));
    }
    if (mismatches > 0) {
      result.errors[kVerifyMismatch] = mismatches;
      result.error_samples[kVerifyMismatch] =
          "the reply's tensors differ from the request's";
    }
    return result;
  }

  const qv_serving::PredictRequest& request_;
  std::string method_ = kPredictMethod;
  const LoadConfig config_;
  grpc::ByteBuffer request_bytes_;  // serialized once, shared by every call
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs_;
  std::vector<CallSlot> slots_;  // sized once; slots never move while calls run

  std::atomic<Phase> phase_{Phase::kWarmup};
  std::atomic<uint64_t> tickets_{0};
  std::atomic<uint64_t> measured_done_{0};
  Clock::time_point run_start_;  // set before the first call
  std::atomic<Clock::time_point> measure_start_{};
  std::mutex mutex_;
  std::condition_variable all_retired_;
  int active_slots_ = 0;  // closed loop; guarded by mutex_
  std::condition_variable slot_freed_;
  std::vector<CallSlot*> free_slots_;  // open loop; guarded by mutex_
  Clock::time_point last_progress_{};  // guarded by mutex_
  double sent_per_second_ = 0;         // open loop; set by the pacer

  // The failure streak: steady-clock nanoseconds of its first and latest
  // failure; failing_since_ns_ is 0 while the last call succeeded.
  std::atomic<int64_t> failing_since_ns_{0};
  std::atomic<int64_t> last_failure_ns_{0};
  std::atomic<bool> gave_up_{false};
  std::mutex streak_mutex_;
  std::string streak_start_;  // the streak's first failure; guarded by streak_mutex_
};

}  // namespace

uint64_t LevelResult::ErrorCount() const {
  uint64_t count = 0;
  for (const auto& [code, calls] : errors) count += calls;
  return count;
}

absl::StatusOr<LevelResult> RunLoadLevel(const qv_serving::PredictRequest& request,
                                         const LoadConfig& config) {
  LoadRun run(request, config);
  return run.Run();
}

}  // namespace tools
}  // namespace quarvel
