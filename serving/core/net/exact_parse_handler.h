// The handler of a unary method on the sync server: what gRPC's generated
// handler does, except for how a large request is parsed.
//
// Protobuf parses a bytes field from the chunks gRPC received it in, and
// reserves at most 50 MB for it up front: a 64 MiB tensor grew to 50 MB,
// then to a 100 MB copy beside it, with the received payload still alive,
// about 2.8 payloads at once. A request that large is copied into one
// contiguous buffer first, which protobuf parses into fields of their
// exact length: the payload, then that buffer and the parsed request, 2
// payloads at most. Smaller requests are parsed as gRPC parses them.
//
// Threads: gRPC's server threads, any number at once.
#ifndef QUARVEL_SERVING_CORE_NET_EXACT_PARSE_HANDLER_H_
#define QUARVEL_SERVING_CORE_NET_EXACT_PARSE_HANDLER_H_

#include <grpc/byte_buffer.h>
#include <grpcpp/impl/codegen/config_protobuf.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>

#include <cstddef>
#include <new>

namespace quarvel {
namespace serving {

// Requests longer than this are parsed from one contiguous copy: the most
// protobuf reserves for a bytes field it reads from more than one chunk.
inline constexpr size_t kLargestChunkedParse = 50000000;

// Whether `payload` (null for a call without one) is parsed contiguously.
bool ParsesContiguously(grpc_byte_buffer* payload);
// Parses `payload` into `message` from one contiguous copy, and destroys
// the payload.
grpc::Status ParseContiguously(grpc_byte_buffer* payload,
                               grpc::protobuf::MessageLite* message);

template <class Service, class Request, class Response>
class ExactParseHandler final : public grpc::internal::MethodHandler {
 public:
  using Method = grpc::Status (Service::*)(grpc::ServerContext*,
                                           const Request*, Response*);

  // `service` must outlive the handler.
  ExactParseHandler(Service* service, Method method)
      : service_(service), method_(method) {}

  void RunHandler(const HandlerParameter& param) override {
    Response response;
    grpc::Status status = param.status;
    if (status.ok()) {
      auto* request = static_cast<Request*>(param.request);
      status = grpc::internal::CatchingFunctionHandler([&] {
        return (service_->*method_)(
            static_cast<grpc::ServerContext*>(param.server_context), request,
            &response);
      });
      // As gRPC's own handler does: the request goes before the answer is
      // serialized, so the two need not be held at once.
      request->~Request();
    }
    grpc::internal::UnaryRunHandlerHelper(
        param, static_cast<grpc::protobuf::MessageLite*>(&response), status);
  }

  void* Deserialize(grpc_call* call, grpc_byte_buffer* payload,
                    grpc::Status* status, void** /*handler_data*/) override {
    // In the call's arena, where RunHandler destroys it.
    auto* request = new (grpc::g_core_codegen_interface->grpc_call_arena_alloc(
        call, sizeof(Request))) Request;
    if (!ParsesContiguously(payload)) {
      // gRPC's own parse, which destroys the request if it fails.
      return grpc::internal::UnaryDeserializeHelper(
          payload, status, static_cast<grpc::protobuf::MessageLite*>(request));
    }
    *status = ParseContiguously(payload, request);
    if (status->ok()) return request;
    request->~Request();
    return nullptr;
  }

 private:
  Service* const service_;
  const Method method_;
};

// The method entry to give grpc::Service::AddMethod; `name` is the full
// "/<package>.<service>/<method>" and must outlive the server.
template <class Service, class Request, class Response>
grpc::internal::RpcServiceMethod* ExactParseMethod(
    const char* name, Service* service,
    grpc::Status (Service::*method)(grpc::ServerContext*, const Request*,
                                    Response*)) {
  return new grpc::internal::RpcServiceMethod(
      name, grpc::internal::RpcMethod::NORMAL_RPC,
      new ExactParseHandler<Service, Request, Response>(service, method));
}

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_NET_EXACT_PARSE_HANDLER_H_
