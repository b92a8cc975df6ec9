// quarvel-baseline: a QVService server with the daemon's gRPC set-up and no
// engine. Predict echoes its inputs (echo_service.h). Benchmarks divide the
// daemon's figures by this server's; the tool tests use it as their server.
//
// Prints "baseline listening on 127.0.0.1:<port>" once it serves (--port 0
// picks a free port), and exits 0 on SIGINT or SIGTERM.
#include <grpcpp/ext/proto_server_reflection_plugin.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/health_check_service_interface.h>
#include <signal.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>

#include "bench/echo_service.h"

namespace {

constexpr char kServiceName[] = "qv_serving.QVService";
constexpr int kMaxReceiveMessageBytes = 2147483647;
// The daemon keeps up to this many gRPC threads waiting for calls, so that
// calls do not land on ever new threads (serving/core/server.cc).
constexpr int kMaxWaitingServerThreads = 64;

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Echoing QVService server for benchmarks and tests",
               "quarvel-baseline"};
  int port = 0;
  bool locked = false;
  app.add_option("--port", port, "Port on 127.0.0.1; 0 picks a free one")
      ->check(CLI::Range(0, 65535))
      ->capture_default_str();
  app.add_flag("--locked", locked,
               "Hold one global mutex for each Predict, like the daemon");
  CLI11_PARSE(app, argc, argv);

  // Block the stop signals before gRPC starts its threads, so that only
  // sigwait below ever receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  quarvel::bench::EchoService service(locked);
  grpc::EnableDefaultHealthCheckService(true);
  grpc::reflection::InitProtoReflectionServerBuilderPlugin();
  grpc::ServerBuilder builder;
  builder.SetOption(grpc::MakeChannelArgumentOption("grpc.so_reuseport", 0));
  builder.SetMaxReceiveMessageSize(kMaxReceiveMessageBytes);
  builder.SetSyncServerOption(
      grpc::ServerBuilder::SyncServerOption::MAX_POLLERS,
      kMaxWaitingServerThreads);
  int bound_port = 0;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port),
                           grpc::InsecureServerCredentials(), &bound_port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (server == nullptr || bound_port == 0) {
    std::cerr << "baseline: cannot listen on 127.0.0.1:" << port << "\n";
    return 1;
  }
  server->GetHealthCheckService()->SetServingStatus(kServiceName, true);
  std::printf("baseline listening on 127.0.0.1:%d%s\n", bound_port,
              locked ? " (locked)" : "");
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop_signals, &received);
  server->GetHealthCheckService()->SetServingStatus(false);
  server->Shutdown();
  return 0;
}
