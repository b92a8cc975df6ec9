/*
 * Ties the count to object lifetime: the factory gives each call under the service's prefix an
 * interceptor, whose constructor adds one and whose destructor takes it off. The shared count
 * changes only under the mutex, and the drop to zero wakes whoever blocks in WaitForNone.
 */
#include "serving/core/net/service_call_counter.h"

#include <cstring>

namespace quarvel {
namespace serving {

namespace {

// Lives exactly as long as its call: gRPC creates it when the call starts
// and destroys it with the call's context, after the answer was sent.
class CountingInterceptor final : public grpc::experimental::Interceptor {
 public:
  explicit CountingInterceptor(ServiceCallCounter* counter)
      : counter_(counter) {
    counter_->Add();
  }
  ~CountingInterceptor() override { counter_->Remove(); }

  void Intercept(
      grpc::experimental::InterceptorBatchMethods* methods) override {
    // Hands the batch on unchanged; without this the call would stall here.
    methods->Proceed();
  }

 private:
  ServiceCallCounter* const counter_;
};

class CountingInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  CountingInterceptorFactory(ServiceCallCounter* counter,
                             const std::string& method_prefix)
      : counter_(counter), method_prefix_(method_prefix) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    const char* method = info->method();
    if (method == nullptr || std::strncmp(method, method_prefix_.c_str(),
                                          method_prefix_.size()) != 0) {
      // With nullptr, gRPC runs the call without an interceptor from this factory.
      return nullptr;  // not counted
    }
    // gRPC takes ownership and deletes it, which is what lowers the count.
    return new CountingInterceptor(counter_);
  }

 private:
  ServiceCallCounter* const counter_;
  const std::string method_prefix_;
};

}  // namespace

// The closing slash keeps out longer names: "a.B" gives "/a.B/", which "/a.BC/Run" does not match.
ServiceCallCounter::ServiceCallCounter(const std::string& service_full_name)
    : method_prefix_("/" + service_full_name + "/") {}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
ServiceCallCounter::MakeInterceptorFactory() {
  return std::make_unique<CountingInterceptorFactory>(this, method_prefix_);
}

bool ServiceCallCounter::WaitForNone(
    std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The predicate is tested before sleeping, so a zero count returns true even when the deadline
  // has already passed.
  return none_alive_.wait_until(lock, deadline, [this] { return alive_ == 0; });
}

void ServiceCallCounter::Add() {
  std::lock_guard<std::mutex> lock(mutex_);
  ++alive_;
}

void ServiceCallCounter::Remove() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (--alive_ == 0) none_alive_.notify_all();
}

}  // namespace serving
}  // namespace quarvel
