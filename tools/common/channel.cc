/*
 * Opens channels to the daemon and finds out why one does not connect. CreateChannel turns
 * TlsOptions into credentials, loading the PEM files on the way, and adds the size limits and pool
 * settings. ProbeConnection sends one health check over such a channel through a generic stub,
 * which needs no generated health service code, and hands back the status that call ends with.
 */
#include "tools/common/channel.h"

#include <grpcpp/generic/generic_stub.h>

#include <iostream>

#include "tools/common/file_io.h"

namespace quarvel {
namespace tools {

namespace {

// An empty path and an unreadable file both give an empty string, but only the unreadable file
// prints a message.
std::string ReadPem(const std::string& path) {
  if (path.empty()) return std::string();
  absl::StatusOr<std::string> contents = ReadFile(path);
  if (!contents.ok()) {
    std::cerr << contents.status().message() << std::endl;
    return std::string();
  }
  return *std::move(contents);
}

std::shared_ptr<grpc::ChannelCredentials> Credentials(const TlsOptions& tls) {
  if (!tls.enabled()) return grpc::InsecureChannelCredentials();
  grpc::SslCredentialsOptions options;
  options.pem_root_certs = ReadPem(tls.ca_file);
  options.pem_cert_chain = ReadPem(tls.cert_file);
  options.pem_private_key = ReadPem(tls.key_file);
  return grpc::SslCredentials(options);
}

}  // namespace

std::shared_ptr<grpc::Channel> CreateChannel(const std::string& address,
                                             const TlsOptions& tls,
                                             int connection_index) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxMessageBytes);
  args.SetMaxSendMessageSize(kMaxMessageBytes);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Distinct arguments also keep gRPC from handing two channels one
  // subchannel through any global cache.
  args.SetInt("quarvel.connection_index", connection_index);
  if (!tls.server_name.empty()) args.SetSslTargetNameOverride(tls.server_name);
  return grpc::CreateCustomChannel(address, Credentials(tls), args);
}

grpc::Status ProbeConnection(const std::shared_ptr<grpc::Channel>& channel,
                             std::chrono::seconds timeout) {
  grpc::GenericStub stub(channel);
  grpc::ClientContext context;
  // Calls are fail-fast by default, so a broken connection ends this one early with its own error;
  // the deadline bounds the wait in Next when nothing answers.
  context.set_deadline(std::chrono::system_clock::now() + timeout);
  grpc::CompletionQueue queue;
  // An empty HealthCheckRequest: the server as a whole.
  grpc::Slice empty;
  const grpc::ByteBuffer request(&empty, 1);
  grpc::ByteBuffer reply;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> call =
      stub.PrepareUnaryCall(&context, "/grpc.health.v1.Health/Check", request,
                            &queue);
  call->StartCall();
  grpc::Status status;
  // The null tag is enough because this is the only operation on the queue. reply and status are
  // filled in by the time Next returns.
  call->Finish(&reply, &status, nullptr);
  void* tag = nullptr;
  bool ok = false;
  queue.Next(&tag, &ok);
  // gRPC requires a completion queue to be shut down and drained before it is destroyed, hence the
  // empty loop.
  queue.Shutdown();
  while (queue.Next(&tag, &ok)) {
  }
  return status;
}

}  // namespace tools
}  // namespace quarvel
