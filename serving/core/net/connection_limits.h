// The bounds on what clients can make the daemon hold: the gRPC server's
// threads, the streams of one connection, how long a new connection may
// take to open HTTP/2, and the descriptors kept free. docs/operations.md
// (Connections) states them for operators; change them together.
#ifndef QUARVEL_SERVING_CORE_NET_CONNECTION_LIMITS_H_
#define QUARVEL_SERVING_CORE_NET_CONNECTION_LIMITS_H_

#include <grpcpp/server_builder.h>

#include <chrono>

namespace quarvel {
namespace serving {

// The server's threads at most, waiting and busy. Each call in progress
// holds one (about 0.2 MB with its share of the memory pools); past this
// gRPC answers new calls RESOURCE_EXHAUSTED at once instead of starting
// another. The h2load suite keeps 1,024 calls waiting at once.
inline constexpr int kMaxServerThreads = 2048;

// Streams a client may have open on one connection (HTTP/2
// SETTINGS_MAX_CONCURRENT_STREAMS). gRPC clients queue further calls on
// their side; 100 is the least the protocol advises. Streams reset while
// their calls still run escape this count, not CallFloodGuard's.
inline constexpr int kMaxStreamsPerConnection = 100;

// How long a new connection may take to send its first kFirstBytes bytes
// (an HTTP/2 preface is 24, a TLS ClientHello more) before the listener
// closes it. Until then it is the listener's, not gRPC's.
inline constexpr std::chrono::seconds kFirstBytesDeadline{10};
inline constexpr int kFirstBytes = 24;

// From the moment a connection is handed to gRPC, how long it may take to
// finish its TLS handshake, if any, and send its first SETTINGS frame;
// then gRPC closes it.
inline constexpr std::chrono::seconds kHandshakeDeadline{10};

// Descriptors the listener keeps free for the rest of the daemon (its own
// files, the metrics listener's connections): a quarter of the limit, at
// most this many. Near the limit it closes the oldest connections that
// have not sent their first bytes yet, or refuses new ones at once.
inline constexpr int kMaxDescriptorReserve = 128;

// Sets the bounds above on the builder.
void SetConnectionLimits(grpc::ServerBuilder& builder);

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_NET_CONNECTION_LIMITS_H_
