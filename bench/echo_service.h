// The baseline's QVService: Predict answers with copies of the request's
// tensors, so a benchmark against it measures gRPC and protobuf alone.
#ifndef QUARVEL_BENCH_ECHO_SERVICE_H_
#define QUARVEL_BENCH_ECHO_SERVICE_H_

#include <grpcpp/grpcpp.h>

#include <mutex>

#include "qv_service.grpc.pb.h"

namespace quarvel {
namespace bench {

// Threads: gRPC's sync server threads call Predict and Test concurrently.
class EchoService final : public qv_serving::QVService::Service {
 public:
  // locked: hold one mutex for the whole of each Predict, the same
  // serialisation the daemon has.
  explicit EchoService(bool locked) : locked_(locked) {}

  // The reply holds a copy of each request tensor, in order, followed by one
  // 1-D uint8 tensor per encoded image (its bytes), batch by batch.
  grpc::Status Predict(grpc::ServerContext* context,
                       const qv_serving::PredictRequest* request,
                       qv_serving::PredictReply* reply) override;
  // Answers OK with an empty reply, as the daemon does.
  grpc::Status Test(grpc::ServerContext* context,
                    const qv_serving::PredictRequest* request,
                    qv_serving::PredictReply* reply) override;

 private:
  const bool locked_;
  std::mutex predict_mutex_;  // taken by Predict only when locked_
};

}  // namespace bench
}  // namespace quarvel

#endif  // QUARVEL_BENCH_ECHO_SERVICE_H_
