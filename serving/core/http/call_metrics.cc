/*
 * Counts answered calls in Prometheus counters labelled by protocol and status name. Record looks
 * up a counter in an array of atomic pointers and locks only while the slot is empty, to add the
 * counter to the registry's family. Render reads that registry, so a pair not yet recorded has no
 * line.
 */
#include "serving/core/http/call_metrics.h"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

namespace quarvel {
namespace serving {

const char* StatusCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "CANCELLED";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "INVALID_ARGUMENT";
    case grpc::StatusCode::NOT_FOUND:
      return "NOT_FOUND";
    case grpc::StatusCode::UNAVAILABLE:
      return "UNAVAILABLE";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FAILED_PRECONDITION";
    // Codes without a case, such as UNKNOWN, share INTERNAL's name and so its series.
    default:
      return "INTERNAL";
  }
}

const char* CallProtocolName(CallProtocol protocol) {
  switch (protocol) {
    case CallProtocol::kQv:
      return "qv";
    case CallProtocol::kV2Grpc:
      return "v2-grpc";
    default:
      return "v2-rest";
  }
}

CallMetrics& CallMetrics::Process() {
  static CallMetrics* const metrics = new CallMetrics();
  return *metrics;
}

CallMetrics::CallMetrics()
    : registry_(std::make_shared<prometheus::Registry>()),
      calls_(&prometheus::BuildCounter()
                  .Name("quarvel_serving_calls_total")
                  .Help("Inference calls answered, by protocol (qv, v2-grpc, "
                        "v2-rest) and gRPC status code")
                  .Register(*registry_)) {}

void CallMetrics::Record(CallProtocol protocol, grpc::StatusCode code) {
  // A larger code would index another protocol's slots or leave the array; kV2Grpc with NOT_FOUND
  // (5) gives 1 * 17 + 5 = 22.
  if (static_cast<size_t>(code) >= kCodes) code = grpc::StatusCode::UNKNOWN;
  const size_t index =
      static_cast<size_t>(protocol) * kCodes + static_cast<size_t>(code);
  prometheus::Counter* counter = series_[index].load(std::memory_order_acquire);
  if (counter == nullptr) {
    std::lock_guard<std::mutex> lock(made_mutex_);
    // Another thread may have filled the slot while this one waited for the lock.
    counter = series_[index].load(std::memory_order_relaxed);
    if (counter == nullptr) {
      counter = &calls_->Add({{"protocol", CallProtocolName(protocol)},
                              {"code", StatusCodeName(code)}});
      // Pairs with the acquire load above, so lock-free readers see a finished counter.
      series_[index].store(counter, std::memory_order_release);
    }
  }
  counter->Increment();
}

std::string CallMetrics::Render() const {
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace serving
}  // namespace quarvel
