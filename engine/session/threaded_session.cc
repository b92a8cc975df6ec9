/*
 * Forwards the calls of a session to an inner one, wrapping loads, forwards and releases in
 * lambdas that thread_ runs one at a time while the caller waits for the Status. Descriptions and
 * metrics bypass that thread, so they can overlap a running forward.
 */
#include "session/threaded_session.h"

#include <string>
#include <utility>

#include "http/engine_metrics.h"

namespace quarvel {
namespace inference {
namespace {

constexpr char kThreadName[] = "qv-engine";

}  // namespace

ThreadedSession::ThreadedSession(std::shared_ptr<InferSession> session,
                                 std::function<void()> on_start,
                                 std::chrono::microseconds spin)
    : session_(std::move(session)),
      thread_(kThreadName, std::move(on_start), spin) {}

Status ThreadedSession::ReleaseDevice() {
  return thread_.Run([this] { return session_->ReleaseDevice(); });
}

Status ThreadedSession::LoadModelFromFile(const std::string& file_name,
                                          uint32_t& model_id) {
  // Capturing by reference works because Run returns only after the lambda has: model_id is
  // written by then.
  return thread_.Run([this, &file_name, &model_id] {
    return session_->LoadModelFromFile(file_name, model_id);
  });
}

Status ThreadedSession::ReleaseModel(uint32_t model_id) {
  return thread_.Run(
      [this, model_id] { return session_->ReleaseModel(model_id); });
}

Status ThreadedSession::DescribeModel(uint32_t model_id,
                                      ModelDescription& description) {
  // May overlap a release on the execution thread, so the inner session must guard its own lookup;
  // CpuSession holds a shared_ptr from its locked registry meanwhile.
  return session_->DescribeModel(model_id, description);
}

Status ThreadedSession::RenderMetrics(std::string& text) {
  return RenderProcessMetrics(text);
}

Status ThreadedSession::ExecuteModel(uint32_t model_id,
                                     const RequestBase& request,
                                     ReplyBase& reply) {
  return thread_.Run([this, model_id, &request, &reply] {
    return session_->ExecuteModel(model_id, request, reply);
  });
}

Status ThreadedSession::ExecuteModel(uint32_t model_id,
                                     const ImagesRequestBase& images_request,
                                     const RequestBase& request,
                                     ReplyBase& reply) {
  // The execution thread reads both requests and fills the reply in the caller's own objects,
  // which must stay alive and untouched until Run returns.
  return thread_.Run([this, model_id, &images_request, &request, &reply] {
    return session_->ExecuteModel(model_id, images_request, request, reply);
  });
}

}  // namespace inference
}  // namespace quarvel
