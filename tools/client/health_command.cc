/*
 * Makes one blocking health check call and turns the answer into output and an exit status. A
 * failed call goes to ReportRpcError, so kExitNotServing is returned only when the server did
 * answer.
 */
#include "tools/client/health_command.h"

#include <iostream>

#include "absl/strings/str_cat.h"
#include "health.grpc.pb.h"
#include "tools/client/exit_codes.h"
#include "tools/common/channel.h"
#include "tools/common/json_output.h"

namespace quarvel {
namespace tools {

int RunHealth(const CallOptions& call, const std::string& service) {
  auto stub = grpc::health::v1::Health::NewStub(CreateChannel(call.address, call.tls));
  grpc::ClientContext context;
  ApplyDeadline(call, context);
  grpc::health::v1::HealthCheckRequest request;
  request.set_service(service);
  grpc::health::v1::HealthCheckResponse response;
  grpc::Status status = stub->Check(&context, request, &response);
  if (!status.ok()) return ReportRpcError(call, status);
  std::string name =
      grpc::health::v1::HealthCheckResponse::ServingStatus_Name(response.status());
  // Proto3 enums are open, so a server may send a number this build has no name for, and the
  // generated lookup then returns an empty string: 9 prints as UNRECOGNISED(9).
  if (name.empty()) name = absl::StrCat("UNRECOGNISED(", response.status(), ")");
  if (call.json) {
    PrintJsonLine(std::cout, Json{{"service", service}, {"status", name}});
  } else {
    std::cout << name << "\n";
  }
  return response.status() == grpc::health::v1::HealthCheckResponse::SERVING
             ? kExitOk
             : kExitNotServing;
}

}  // namespace tools
}  // namespace quarvel
