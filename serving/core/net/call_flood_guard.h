// Closes a client connection that has far more calls alive in the server
// than it may have streams open: the mark of a client that opens streams
// and resets them at once (an HTTP/2 "rapid reset" flood). Its calls past
// the limit are cancelled as they reach the server, so they end without
// waiting for their turn.
//
// gRPC forgets a stream as soon as its client resets it, so the stream cap
// never stops such a client, while every call it started still takes a
// server thread until its answer has been written out. Closing the
// connection ends all of them at once and stops the client from starting
// more. A client within the stream cap has at most kMaxStreamsPerConnection
// calls alive, plus those it gave up on that are still waiting for their
// turn; kMaxCallsAlivePerConnection leaves room for twice the cap.
//
// Threads: the interceptors run on gRPC's threads, any number at once.
#ifndef QUARVEL_SERVING_CORE_NET_CALL_FLOOD_GUARD_H_
#define QUARVEL_SERVING_CORE_NET_CALL_FLOOD_GUARD_H_

#include <grpcpp/support/server_interceptor.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "serving/core/net/connection_limits.h"
#include "serving/core/net/connection_registry.h"

namespace quarvel {
namespace serving {

inline constexpr int kMaxCallsAlivePerConnection = 2 * kMaxStreamsPerConnection;

class CallFloodGuard {
 public:
  // Closes connections through `connections`, which must outlive the guard.
  explicit CallFloodGuard(ConnectionRegistry* connections,
                          int max_calls_alive = kMaxCallsAlivePerConnection);

  CallFloodGuard(const CallFloodGuard&) = delete;
  CallFloodGuard& operator=(const CallFloodGuard&) = delete;

  // The interceptor factory to give the server builder; it counts the
  // calls of the named services (full names, such as
  // "qv_serving.QVService"): those registered to run on the server's
  // threads. Health runs on gRPC's callback API and holds no thread while
  // it waits; a method no service has is answered UNIMPLEMENTED at once,
  // and gRPC may finish such a call on another thread than the one that
  // made its interceptor, with no order between the two that our code can
  // see. The guard must outlive the server.
  std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
  MakeInterceptorFactory(std::vector<std::string> service_names);

  // Called by the interceptors as a call starts and when it is gone. Add
  // is false for a call past the limit, which the caller cancels.
  bool Add(const std::string& peer);
  void Remove(const std::string& peer);

  // Whether some connection has more calls alive than it may have streams
  // open: its client resets streams while their calls still run. Cheap
  // enough to ask on every call.
  bool StreamsResetUnderCalls() const {
    return connections_over_stream_cap_.load(std::memory_order_relaxed) > 0;
  }

 private:
  struct Calls {
    int alive = 0;
    bool closed = false;  // this guard has closed the connection
  };

  ConnectionRegistry* const connections_;
  const int max_calls_alive_;
  std::mutex mutex_;
  // By gRPC peer name; an entry goes with its connection's last call.
  std::unordered_map<std::string, Calls> calls_;  // guarded by mutex_
  // The entries of calls_ with more than kMaxStreamsPerConnection calls
  // alive; written under mutex_.
  std::atomic<int> connections_over_stream_cap_{0};
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_NET_CALL_FLOOD_GUARD_H_
