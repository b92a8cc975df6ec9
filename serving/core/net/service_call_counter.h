// Counts the calls of one gRPC service that are alive in the server: from
// the moment a call reaches its handler until its answer has been sent and
// the call is gone. The shutdown waits on it for QVService calls, and on
// nothing else: health Watch and reflection streams are left for the
// server's shutdown deadline to end.
//
// Threads: the interceptors run on gRPC's threads; Count and WaitForNone on
// any thread.
#ifndef QUARVEL_SERVING_CORE_NET_SERVICE_CALL_COUNTER_H_
#define QUARVEL_SERVING_CORE_NET_SERVICE_CALL_COUNTER_H_

#include <grpcpp/support/server_interceptor.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace quarvel {
namespace serving {

class ServiceCallCounter {
 public:
  // Counts the calls whose method is "/" + service_full_name + "/...".
  explicit ServiceCallCounter(const std::string& service_full_name);

  ServiceCallCounter(const ServiceCallCounter&) = delete;
  ServiceCallCounter& operator=(const ServiceCallCounter&) = delete;

  // The interceptor factory to give the server builder. The counter must
  // outlive the server.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
  MakeInterceptorFactory();

  // True once no counted call is alive, false if one still is at deadline.
  bool WaitForNone(std::chrono::steady_clock::time_point deadline);

  // Called by the interceptors.
  void Add();
  void Remove();

 private:
  const std::string method_prefix_;
  std::mutex mutex_;
  std::condition_variable none_alive_;
  int64_t alive_ = 0;  // guarded by mutex_
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_NET_SERVICE_CALL_COUNTER_H_
