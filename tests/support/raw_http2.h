// HTTP/2 spoken by hand over a plain TCP socket, for tests that must send
// what no gRPC client sends: connections that stop before their preface,
// and streams that are opened and reset at once by the thousand.
//
// The frames are built byte by byte. Header blocks use only literal fields
// "without indexing" and entries of the static table, so one block can be
// sent on any number of streams without a shared HPACK state.
#ifndef QUARVEL_TESTS_SUPPORT_RAW_HTTP2_H_
#define QUARVEL_TESTS_SUPPORT_RAW_HTTP2_H_

#include <cstdint>
#include <string>

namespace quarvel {
namespace testutil {

// Frame types and flags used here.
enum class Http2FrameType : uint8_t {
  kData = 0x0,
  kHeaders = 0x1,
  kRstStream = 0x3,
  kSettings = 0x4,
  kPing = 0x6,
  kGoaway = 0x7,
  kWindowUpdate = 0x8,
};
inline constexpr uint8_t kHttp2EndStream = 0x1;
inline constexpr uint8_t kHttp2EndHeaders = 0x4;
inline constexpr uint8_t kHttp2Ack = 0x1;
inline constexpr uint32_t kHttp2Cancel = 0x8;  // RST_STREAM error code

// The 24 bytes every HTTP/2 client sends first.
inline constexpr char kHttp2ClientMagic[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
inline constexpr size_t kHttp2ClientMagicSize = sizeof(kHttp2ClientMagic) - 1;
inline constexpr size_t kHttp2FrameHeaderSize = 9;

// One frame: the 9-byte header (24-bit length, type, flags, 31-bit stream
// id) and the payload.
std::string Http2Frame(Http2FrameType type, uint8_t flags, uint32_t stream_id,
                       const std::string& payload);

// The client magic followed by an empty SETTINGS frame: what a client sends
// before anything else.
std::string Http2ClientPreface();

// The header block of a gRPC call on `path` (such as
// "/qv_serving.QVService/Predict") to `authority` ("127.0.0.1:5500"), over
// plaintext: POST, http, content-type application/grpc, te trailers.
std::string GrpcRequestHeaderBlock(const std::string& path,
                                   const std::string& authority);

// A serialized message as one gRPC length-prefixed message, uncompressed.
std::string GrpcLengthPrefixed(const std::string& message);

// An RST_STREAM frame for `stream_id` with `error_code`.
std::string Http2RstStream(uint32_t stream_id, uint32_t error_code);

// A connected TCP socket to 127.0.0.1:port, blocking, close-on-exec, with
// TCP_NODELAY; -1 when the connection is refused.
int ConnectToLoopback(int port);

// Writes all of `bytes` to a blocking socket; false when the peer went away.
bool SendAll(int fd, const std::string& bytes);

// Waits up to timeout_ms for the peer to close `fd`, reading and dropping
// whatever arrives before; true once it has read end-of-file or a reset.
bool WaitForPeerClose(int fd, int timeout_ms);

}  // namespace testutil
}  // namespace quarvel

#endif  // QUARVEL_TESTS_SUPPORT_RAW_HTTP2_H_
