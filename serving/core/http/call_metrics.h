// The daemon's own metrics: the calls each front end answered, by protocol
// ("qv" for QVService's Predict, "v2-grpc" and "v2-rest" for the standard
// protocol's ModelInfer) and status code. The HTTP listener serves them at
// /metrics beside the engine's.
//
// Any thread may record and render at once; prometheus-cpp's family and
// counters do their own locking.
#ifndef QUARVEL_SERVING_CORE_HTTP_CALL_METRICS_H_
#define QUARVEL_SERVING_CORE_HTTP_CALL_METRICS_H_

#include <grpcpp/grpcpp.h>

#include <memory>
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

class CallMetrics {
 public:
  // The process's; never destroyed.
  static CallMetrics& Process();

  // One call of `protocol` answered with `code` ("OK", "INVALID_ARGUMENT").
  void Record(const std::string& protocol, const std::string& code);

  // Every series in Prometheus's text format.
  std::string Render() const;

 private:
  CallMetrics();

  std::shared_ptr<prometheus::Registry> registry_;
  prometheus::Family<prometheus::Counter>* calls_;  // owned by registry_
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_HTTP_CALL_METRICS_H_
