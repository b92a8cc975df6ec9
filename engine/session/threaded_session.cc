#include "session/threaded_session.h"

#include <charconv>
#include <string>
#include <utility>

#include "threads/thread_settings.h"

namespace quarvel {
namespace inference {
namespace {

constexpr char kThreadName[] = "qv-engine";

template <typename Integer>
void AppendNumber(Integer value, std::string* text) {
  char digits[24];
  const char* end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  text->append(digits, static_cast<size_t>(end - digits));
}

// Writes into `key` what calls with about the same cost share: same model,
// same input shapes, same image batch sizes. `key` keeps its room from call
// to call, so that a call builds its key without allocating.
void WriteCallKey(uint32_t model_id, const ImagesRequestBase* images_request,
                  const RequestBase& request, std::string* key) {
  key->clear();
  AppendNumber(model_id, key);
  for (size_t i = 0; i < request.size(); ++i) {
    *key += ';';
    if (const InferTensorBase* tensor = request[i]) {
      for (const int64_t dim : tensor->shape()) {
        AppendNumber(dim, key);
        *key += ',';
      }
    }
  }
  if (images_request != nullptr) {
    for (size_t i = 0; i < images_request->size(); ++i) {
      const InferImagesBase* images = (*images_request)[i];
      key->append(";i");
      AppendNumber(images ? images->batch_size() : 0, key);
    }
  }
}

}  // namespace

ThreadedSession::ThreadedSession(std::shared_ptr<InferSession> session,
                                 std::function<void()> on_start,
                                 uint64_t tune_up_to,
                                 std::chrono::microseconds spin)
    : session_(std::move(session)),
      tuner_(tune_up_to > 0
                 ? std::make_unique<ThreadTuner>(
                       tune_up_to, [this] { return idle_cpus_.Available(); })
                 : nullptr),
      thread_(kThreadName, std::move(on_start), spin) {}

Status ThreadedSession::ReleaseDevice() {
  return thread_.Run([this] { return session_->ReleaseDevice(); });
}

Status ThreadedSession::LoadModelFromFile(const std::string& file_name,
                                          uint32_t& model_id) {
  return thread_.Run([this, &file_name, &model_id] {
    return session_->LoadModelFromFile(file_name, model_id);
  });
}

Status ThreadedSession::ReleaseModel(uint32_t model_id) {
  return thread_.Run(
      [this, model_id] { return session_->ReleaseModel(model_id); });
}

Status ThreadedSession::ExecuteModel(uint32_t model_id,
                                     const RequestBase& request,
                                     ReplyBase& reply) {
  return thread_.Run([this, model_id, &request, &reply] {
    return TunedExecute(model_id, nullptr, request, reply);
  });
}

Status ThreadedSession::ExecuteModel(uint32_t model_id,
                                     const ImagesRequestBase& images_request,
                                     const RequestBase& request,
                                     ReplyBase& reply) {
  return thread_.Run([this, model_id, &images_request, &request, &reply] {
    return TunedExecute(model_id, &images_request, request, reply);
  });
}

Status ThreadedSession::TunedExecute(uint32_t model_id,
                                     const ImagesRequestBase* images_request,
                                     const RequestBase& request,
                                     ReplyBase& reply) {
  const auto forward = [&] {
    return images_request != nullptr
               ? session_->ExecuteModel(model_id, *images_request, request,
                                        reply)
               : session_->ExecuteModel(model_id, request, reply);
  };
  if (tuner_ == nullptr) return forward();
  WriteCallKey(model_id, images_request, request, &call_key_);
  const int threads = tuner_->Choose(call_key_, ThreadTuner::Clock::now());
  if (threads != current_threads_) {
    SetIntraOpThreads(threads);
    current_threads_ = threads;
  }
  const auto start = ThreadTuner::Clock::now();
  Status status = forward();
  const auto end = ThreadTuner::Clock::now();
  if (status.ok()) tuner_->Record(call_key_, threads, end - start, end);
  return status;
}

}  // namespace inference
}  // namespace quarvel
