/*
 * Counts the calls alive on each connection, keyed by the peer string, and closes a connection
 * through the registry once its count passes the limit. The factory attaches an interceptor to
 * calls of the chosen services; the interceptor adds its call when the initial metadata arrives
 * and removes it when destroyed, so the count follows the calls' lifetimes, not the streams'. The
 * same two steps keep a tally of connections above the stream cap. One mutex guards the per-peer
 * counts.
 */
#include "serving/core/net/call_flood_guard.h"

#include <cstring>
#include <utility>

#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {

namespace {

// Lives exactly as long as its call, like the service call counter's. The
// call's peer is known only once its first hook runs, not yet when gRPC
// creates the interceptor.
class FloodGuardInterceptor final : public grpc::experimental::Interceptor {
 public:
  FloodGuardInterceptor(CallFloodGuard* guard,
                        grpc::experimental::ServerRpcInfo* info)
      : guard_(guard), info_(info) {}
  ~FloodGuardInterceptor() override {
    // A call destroyed before its metadata hook was never added; removing it would take nothing
    // off, or another call's count.
    if (counted_) guard_->Remove(peer_);
  }

  void Intercept(
      grpc::experimental::InterceptorBatchMethods* methods) override {
    if (!counted_ && methods->QueryInterceptionHookPoint(
                         grpc::experimental::InterceptionHookPoints::
                             POST_RECV_INITIAL_METADATA)) {
      grpc::ServerContextBase* context = info_->server_context();
      peer_ = context->peer();
      counted_ = true;
      // Cancelled here, the call ends as soon as its handler looks, rather
      // than waiting its turn behind the others.
      if (!guard_->Add(peer_)) context->TryCancel();
    }
    // Needed for a cancelled call too: gRPC's batch goes no further until the hook proceeds.
    methods->Proceed();
  }

 private:
  CallFloodGuard* const guard_;
  grpc::experimental::ServerRpcInfo* const info_;  // gRPC's, outlives this
  bool counted_ = false;
  std::string peer_;
};

class FloodGuardInterceptorFactory final
    : public grpc::experimental::ServerInterceptorFactoryInterface {
 public:
  FloodGuardInterceptorFactory(CallFloodGuard* guard,
                               std::vector<std::string> method_prefixes)
      : guard_(guard), method_prefixes_(std::move(method_prefixes)) {}

  grpc::experimental::Interceptor* CreateServerInterceptor(
      grpc::experimental::ServerRpcInfo* info) override {
    const char* method = info->method();
    if (method == nullptr) return nullptr;
    for (const std::string& prefix : method_prefixes_) {
      // The closing slash keeps the match to whole service names: "/a.B/" takes "/a.B/Get" but not
      // "/a.BC/Get".
      if (std::strncmp(method, prefix.c_str(), prefix.size()) == 0) {
        return new FloodGuardInterceptor(guard_, info);
      }
    }
    return nullptr;
  }

 private:
  CallFloodGuard* const guard_;
  const std::vector<std::string> method_prefixes_;  // "/<service>/"
};

}  // namespace

CallFloodGuard::CallFloodGuard(ConnectionRegistry* connections,
                               int max_calls_alive)
    : connections_(connections), max_calls_alive_(max_calls_alive) {}

std::unique_ptr<grpc::experimental::ServerInterceptorFactoryInterface>
CallFloodGuard::MakeInterceptorFactory(std::vector<std::string> service_names) {
  std::vector<std::string> method_prefixes;
  for (const std::string& name : service_names) {
    method_prefixes.push_back("/" + name + "/");
  }
  return std::make_unique<FloodGuardInterceptorFactory>(
      this, std::move(method_prefixes));
}

// A refused call stays counted, so it needs its Remove like an admitted one.
bool CallFloodGuard::Add(const std::string& peer) {
  int alive = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    Calls& calls = calls_[peer];
    alive = ++calls.alive;
    // Equality, not "greater than", tallies a connection once per crossing: were the cap 100, the
    // 101st call would add one and the 102nd nothing.
    if (alive == kMaxStreamsPerConnection + 1) {
      connections_over_stream_cap_.fetch_add(1, std::memory_order_relaxed);
    }
    if (alive <= max_calls_alive_) return true;
    // Only the first call over the limit closes and logs; later ones are just refused.
    if (calls.closed) return false;
    calls.closed = true;
  }
  // Outside the lock: closing takes the registry's, and logging may wait
  // for a slow reader.
  if (connections_->Close(peer)) {
    SERVING_LOG_WARNING << "closed the connection from " << peer << ": "
                        << alive << " calls alive on it, where at most "
                        << kMaxStreamsPerConnection
                        << " streams may be open (streams reset while their "
                           "calls still run)";
  }
  return false;
}

void CallFloodGuard::Remove(const std::string& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto found = calls_.find(peer);
  if (found == calls_.end()) return;
  const int alive = --found->second.alive;
  // Mirrors the crossing in Add: falling from cap + 1 to the cap takes the connection off the
  // tally.
  if (alive == kMaxStreamsPerConnection) {
    connections_over_stream_cap_.fetch_sub(1, std::memory_order_relaxed);
  }
  // Dropping the entry also forgets `closed`, so a later connection with the same peer string
  // starts afresh.
  if (alive <= 0) calls_.erase(found);
}

}  // namespace serving
}  // namespace quarvel
