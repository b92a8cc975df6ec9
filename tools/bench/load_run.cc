#include "tools/bench/load_run.h"

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/impl/codegen/proto_utils.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "absl/strings/str_cat.h"
#include "tools/common/channel.h"
#include "tools/common/status_code_name.h"

namespace quarvel {
namespace tools {
namespace {

using Clock = std::chrono::steady_clock;

constexpr char kPredictMethod[] = "/qv_serving.QVService/Predict";
constexpr auto kConnectTimeout = std::chrono::seconds(10);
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

// One call kept in flight: when it completes, its slot starts the next.
// Threads: a slot's calls run one after another, so its fields are only
// touched by one callback (or the starting thread) at a time; gRPC orders
// a call's start before its completion callback.
struct CallSlot {
  LoadRun* run = nullptr;
  grpc::GenericStub* stub = nullptr;
  std::unique_ptr<grpc::ClientContext> context;
  grpc::ByteBuffer response;
  Clock::time_point start;
  bool measured = false;
  std::vector<int64_t> latencies_ns;
  std::array<uint64_t, kStatusCodes> errors{};
  uint64_t mismatches = 0;
  Clock::time_point last_end{};
};

class LoadRun {
 public:
  LoadRun(const qv_serving::PredictRequest& request, const LoadConfig& config)
      : request_(request), config_(config) {
    bool own_buffer = false;
    grpc::SerializationTraits<qv_serving::PredictRequest>::Serialize(
        request, &request_bytes_, &own_buffer);
  }

  absl::StatusOr<LevelResult> Run() {
    for (int c = 0; c < config_.channels; ++c) {
      channels_.push_back(CreateChannel(config_.address, config_.tls, c));
      if (!channels_.back()->WaitForConnected(std::chrono::system_clock::now() + kConnectTimeout)) {
        return absl::UnavailableError(absl::StrCat(
            "cannot connect to ", config_.address, " within ",
            kConnectTimeout.count(), " s"));
      }
      stubs_.push_back(std::make_unique<grpc::GenericStub>(channels_.back()));
    }
    slots_.resize(config_.concurrency);
    const bool warm_up = config_.warmup_seconds > 0;
    phase_.store(warm_up ? Phase::kWarmup : Phase::kMeasure);
    Clock::time_point measure_start = Clock::now();
    active_slots_ = config_.concurrency;
    for (int i = 0; i < config_.concurrency; ++i) {
      slots_[i].run = this;
      slots_[i].stub = stubs_[i % stubs_.size()].get();
      StartNextOrRetire(slots_[i]);
    }
    if (warm_up) {
      WaitUntil(Clock::now() + Seconds(config_.warmup_seconds), "warm-up");
      measure_start = Clock::now();
      phase_.store(Phase::kMeasure);
    }
    if (config_.requests == 0) {
      WaitUntil(measure_start + Seconds(config_.duration_seconds), "measuring");
      phase_.store(Phase::kStop);
    }
    WaitUntil(Clock::time_point::max(), "finishing");
    if (config_.progress) std::fprintf(stderr, "\r\033[K");
    return Collect(measure_start);
  }

  void OnDone(CallSlot& slot, const grpc::Status& status) {
    const Clock::time_point end = Clock::now();
    if (slot.measured) {
      if (!status.ok()) {
        const size_t code = static_cast<size_t>(status.error_code());
        ++slot.errors[code < kStatusCodes ? code : static_cast<size_t>(grpc::StatusCode::UNKNOWN)];
      } else if (config_.verify && !ReplyMatches(slot.response)) {
        ++slot.mismatches;
      } else {
        slot.latencies_ns.push_back(
            std::chrono::duration_cast<std::chrono::nanoseconds>(end - slot.start).count());
      }
      slot.last_end = end;
      measured_done_.fetch_add(1, std::memory_order_relaxed);
    }
    StartNextOrRetire(slot);
  }

 private:
  static Clock::duration Seconds(double seconds) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(seconds));
  }

  bool ReplyMatches(grpc::ByteBuffer& bytes) const {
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
    slot.context = std::make_unique<grpc::ClientContext>();
    if (config_.call_timeout_seconds > 0) {
      slot.context->set_deadline(std::chrono::system_clock::now() +
                                 std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                     std::chrono::duration<double>(config_.call_timeout_seconds)));
    }
    slot.response.Clear();
    slot.start = Clock::now();
    slot.stub->UnaryCall(slot.context.get(), kPredictMethod, grpc::StubOptions(),
                         &request_bytes_, &slot.response,
                         [&slot](grpc::Status status) { slot.run->OnDone(slot, status); });
  }

  // Waits until the deadline or until every slot has retired, printing the
  // progress line meanwhile when asked to.
  void WaitUntil(Clock::time_point deadline, const char* stage) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (active_slots_ > 0 && Clock::now() < deadline) {
      const Clock::time_point wake = std::min(deadline, Clock::now() + std::chrono::milliseconds(250));
      all_retired_.wait_until(lock, wake);
      if (config_.progress) {
        std::fprintf(stderr, "\r\033[Kconcurrency %d: %s, %llu calls measured", config_.concurrency,
                     stage,
                     static_cast<unsigned long long>(measured_done_.load(std::memory_order_relaxed)));
      }
    }
  }

  LevelResult Collect(Clock::time_point measure_start) {
    LevelResult result;
    result.concurrency = config_.concurrency;
    result.channels = config_.channels;
    std::vector<int64_t> latencies;
    Clock::time_point last_end = measure_start;
    std::array<uint64_t, kStatusCodes> errors{};
    uint64_t mismatches = 0;
    for (CallSlot& slot : slots_) {
      latencies.insert(latencies.end(), slot.latencies_ns.begin(), slot.latencies_ns.end());
      last_end = std::max(last_end, slot.last_end);
      for (size_t c = 0; c < kStatusCodes; ++c) errors[c] += slot.errors[c];
      mismatches += slot.mismatches;
    }
    result.ok_calls = latencies.size();
    result.elapsed_seconds = std::chrono::duration<double>(last_end - measure_start).count();
    result.latency = Summarize(latencies);
    for (size_t c = 0; c < kStatusCodes; ++c) {
      if (errors[c] > 0) result.errors[StatusCodeName(static_cast<grpc::StatusCode>(c))] = errors[c];
    }
    if (mismatches > 0) result.errors[kVerifyMismatch] = mismatches;
    return result;
  }

  const qv_serving::PredictRequest& request_;
  const LoadConfig config_;
  grpc::ByteBuffer request_bytes_;  // serialized once, shared by every call
  std::vector<std::shared_ptr<grpc::Channel>> channels_;
  std::vector<std::unique_ptr<grpc::GenericStub>> stubs_;
  std::vector<CallSlot> slots_;  // sized once; slots never move while calls run

  std::atomic<Phase> phase_{Phase::kWarmup};
  std::atomic<uint64_t> tickets_{0};
  std::atomic<uint64_t> measured_done_{0};
  std::mutex mutex_;
  std::condition_variable all_retired_;
  int active_slots_ = 0;  // guarded by mutex_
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
