// The daemon's own metrics: the calls each front end answered, by protocol
// ("qv" for QVService's Predict, "v2-grpc" and "v2-rest" for the standard
// protocol's ModelInfer) and status code. The HTTP listener serves them at
// /metrics beside the engine's.
//
// Any thread may record and render at once. A series is made on its first
// call and kept, so that later calls only increment its counter.
#ifndef QUARVEL_SERVING_CORE_HTTP_CALL_METRICS_H_
#define QUARVEL_SERVING_CORE_HTTP_CALL_METRICS_H_

#include <grpcpp/grpcpp.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace prometheus {
class Counter;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace quarvel {
namespace serving {

// The name of a gRPC status code, as the metrics and the log write it.
const char* StatusCodeName(grpc::StatusCode code);

// The front ends, as the protocol label names them.
enum class CallProtocol : size_t { kQv = 0, kV2Grpc = 1, kV2Rest = 2 };

// The protocol label's value.
const char* CallProtocolName(CallProtocol protocol);

class CallMetrics {
 public:
  // The process's; never destroyed.
  static CallMetrics& Process();

  // One call of `protocol` answered with `code`.
  void Record(CallProtocol protocol, grpc::StatusCode code);

  // Every series in Prometheus's text format.
  std::string Render() const;

 private:
  CallMetrics();

  static constexpr size_t kProtocols = 3;
  // gRPC's codes run from OK (0) to UNAUTHENTICATED (16).
  static constexpr size_t kCodes = 17;

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* calls_;  // owned by registry_
  // Each series once made, by protocol and code; made under made_mutex_.
  std::array<std::atomic<prometheus::Counter*>, kProtocols * kCodes> series_{};
  std::mutex made_mutex_;
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_HTTP_CALL_METRICS_H_
