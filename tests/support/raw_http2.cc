#include "raw_http2.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace quarvel {
namespace testutil {

namespace {

// An HPACK string literal, not Huffman-coded; its length in the 7-bit
// prefix form (every string here is shorter than 127 bytes, or continues
// in the multi-byte integer form).
std::string HpackString(const std::string& text) {
  std::string out;
  size_t length = text.size();
  if (length < 0x7f) {
    out.push_back(static_cast<char>(length));
  } else {
    out.push_back(static_cast<char>(0x7f));
    length -= 0x7f;
    while (length >= 0x80) {
      out.push_back(static_cast<char>((length & 0x7f) | 0x80));
      length >>= 7;
    }
    out.push_back(static_cast<char>(length));
  }
  return out + text;
}

// A literal field without indexing whose name is static table entry
// `name_index`, as 4-bit-prefix integer.
std::string LiteralWithIndexedName(uint32_t name_index,
                                   const std::string& value) {
  std::string out;
  if (name_index < 0x0f) {
    out.push_back(static_cast<char>(name_index));
  } else {
    out.push_back(static_cast<char>(0x0f));
    out.push_back(static_cast<char>(name_index - 0x0f));  // < 128 here
  }
  return out + HpackString(value);
}

std::string LiteralWithNewName(const std::string& name,
                               const std::string& value) {
  return std::string(1, '\0') + HpackString(name) + HpackString(value);
}

void AppendUint32(std::string* out, uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) {
    out->push_back(static_cast<char>((value >> shift) & 0xff));
  }
}

}  // namespace

std::string Http2Frame(Http2FrameType type, uint8_t flags, uint32_t stream_id,
                       const std::string& payload) {
  std::string frame;
  const uint32_t length = static_cast<uint32_t>(payload.size());
  frame.push_back(static_cast<char>((length >> 16) & 0xff));
  frame.push_back(static_cast<char>((length >> 8) & 0xff));
  frame.push_back(static_cast<char>(length & 0xff));
  frame.push_back(static_cast<char>(type));
  frame.push_back(static_cast<char>(flags));
  AppendUint32(&frame, stream_id & 0x7fffffffu);
  return frame + payload;
}

std::string Http2ClientPreface() {
  return std::string(kHttp2ClientMagic, kHttp2ClientMagicSize) +
         Http2Frame(Http2FrameType::kSettings, 0, 0, "");
}

std::string GrpcRequestHeaderBlock(const std::string& path,
                                   const std::string& authority) {
  // Static table: 1 :authority, 3 :method POST, 4 :path, 6 :scheme http,
  // 31 content-type.
  return std::string("\x83\x86", 2) + LiteralWithIndexedName(4, path) +
         LiteralWithIndexedName(1, authority) +
         LiteralWithIndexedName(31, "application/grpc") +
         LiteralWithNewName("te", "trailers");
}

std::string GrpcLengthPrefixed(const std::string& message) {
  std::string out(1, '\0');
  AppendUint32(&out, static_cast<uint32_t>(message.size()));
  return out + message;
}

std::string Http2RstStream(uint32_t stream_id, uint32_t error_code) {
  std::string payload;
  AppendUint32(&payload, error_code);
  return Http2Frame(Http2FrameType::kRstStream, 0, stream_id, payload);
}

int ConnectToLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) !=
      0) {
    close(fd);
    return -1;
  }
  const int on = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  return fd;
}

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t count =
        send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return false;
    sent += static_cast<size_t>(count);
  }
  return true;
}

bool WaitForPeerClose(int fd, int timeout_ms) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd readable{fd, POLLIN, 0};
    const int ready = poll(&readable, 1, static_cast<int>(left));
    if (ready < 0 && errno != EINTR) return false;
    if (ready <= 0) continue;
    const ssize_t count = recv(fd, buffer, sizeof(buffer), MSG_DONTWAIT);
    if (count == 0) return true;
    if (count < 0 && errno != EAGAIN && errno != EINTR) return true;
  }
}

}  // namespace testutil
}  // namespace quarvel
