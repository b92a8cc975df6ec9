/*
 * Builds Predict's reply in one pass over the request, holding the optional mutex around the
 * copying alone; Test touches neither request nor reply.
 */
#include "bench/echo_service.h"

namespace quarvel {
namespace bench {
namespace {

void Echo(const qv_serving::PredictRequest& request,
          qv_serving::PredictReply& reply) {
  for (const qv_serving::Tensor& tensor : request.data()) {
    *reply.add_result() = tensor;
  }
  // Batch boundaries are not kept: batches of two images and one add three tensors, and an empty
  // batch adds none.
  for (const qv_serving::Images& batch : request.images()) {
    for (const std::string& image : batch.images()) {
      qv_serving::Tensor& tensor = *reply.add_result();
      tensor.set_tensor_type(qv_serving::QV_UINT8);
      tensor.mutable_tensor_shape()->add_dims(static_cast<int64_t>(image.size()));
      tensor.set_data(image);
    }
  }
}

}  // namespace

grpc::Status EchoService::Predict(grpc::ServerContext* /*context*/,
                                  const qv_serving::PredictRequest* request,
                                  qv_serving::PredictReply* reply) {
  // Unlocked calls can overlap without a guard, as Echo touches nothing but its own call's request
  // and reply.
  if (locked_) {
    std::lock_guard<std::mutex> lock(predict_mutex_);
    Echo(*request, *reply);
  } else {
    Echo(*request, *reply);
  }
  return grpc::Status::OK;
}

grpc::Status EchoService::Test(grpc::ServerContext* /*context*/,
                               const qv_serving::PredictRequest* /*request*/,
                               qv_serving::PredictReply* /*reply*/) {
  return grpc::Status::OK;
}

}  // namespace bench
}  // namespace quarvel
