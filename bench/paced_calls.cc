// paced_calls ADDRESS INTERVAL_MS DURATION_S: sends one Predict call of 16
// float32 values every INTERVAL_MS milliseconds for DURATION_S seconds, one
// call at a time over one channel, and prints "calls <n> failed <m>".
// bench/threads uses it to measure the daemon's CPU use between sparse
// calls, which a closed-loop load generator cannot produce.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "qv_service.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: paced_calls ADDRESS INTERVAL_MS DURATION_S\n";
    return 2;
  }
  const std::chrono::milliseconds interval(std::atoi(argv[2]));
  const std::chrono::seconds duration(std::atoi(argv[3]));
  if (interval.count() <= 0 || duration.count() <= 0) {
    std::cerr << "INTERVAL_MS and DURATION_S must be positive counts\n";
    return 2;
  }
  auto stub = qv_serving::QVService::NewStub(
      grpc::CreateChannel(argv[1], grpc::InsecureChannelCredentials()));
  qv_serving::PredictRequest request;
  qv_serving::Tensor* tensor = request.add_data();
  tensor->mutable_tensor_shape()->add_dims(1);
  tensor->mutable_tensor_shape()->add_dims(16);
  tensor->set_tensor_type(qv_serving::QV_FLOAT32);
  tensor->set_data(std::string(16 * sizeof(float), '\0'));
  int calls = 0;
  int failed = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto next = start; next < start + duration; next += interval) {
    std::this_thread::sleep_until(next);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() +
                         std::chrono::seconds(5));
    qv_serving::PredictReply reply;
    if (!stub->Predict(&context, request, &reply).ok()) ++failed;
    ++calls;
  }
  std::cout << "calls " << calls << " failed " << failed << "\n";
  return failed == 0 ? 0 : 1;
}
