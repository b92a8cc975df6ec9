/*
 * Makes one Test call and turns its gRPC status into the exit status and a short message.
 */
#include "tools/client/test_command.h"

#include <iostream>

#include "qv_service.grpc.pb.h"
#include "tools/client/exit_codes.h"
#include "tools/common/channel.h"
#include "tools/common/json_output.h"

namespace quarvel {
namespace tools {

int RunTest(const CallOptions& call) {
  auto stub = qv_serving::QVService::NewStub(CreateChannel(call.address, call.tls));
  grpc::ClientContext context;
  ApplyDeadline(call, context);
  // Sent with no fields set. The reply is not inspected either: the call's status alone decides
  // the result.
  qv_serving::PredictRequest request;
  qv_serving::PredictReply reply;
  grpc::Status status = stub->Test(&context, request, &reply);
  if (!status.ok()) return ReportRpcError(call, status);
  if (call.json) {
    PrintJsonLine(std::cout, Json{{"status", "OK"}});
  } else {
    std::cout << "OK\n";
  }
  return kExitOk;
}

}  // namespace tools
}  // namespace quarvel
