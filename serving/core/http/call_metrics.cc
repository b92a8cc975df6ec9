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
    default:
      return "INTERNAL";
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

void CallMetrics::Record(const std::string& protocol, const std::string& code) {
  // Add finds the series when it exists already, under the family's lock.
  calls_->Add({{"protocol", protocol}, {"code", code}}).Increment();
}

std::string CallMetrics::Render() const {
  return prometheus::TextSerializer().Serialize(registry_->Collect());
}

}  // namespace serving
}  // namespace quarvel
