#include "serving/core/net/tls_refusal_log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <cstddef>
#include <mutex>
#include <utility>

#include "serving/core/util/serving_log.h"

namespace quarvel {
namespace serving {

namespace {

// The peer of the connection being handed to gRPC on this thread, or null.
thread_local const std::string* handed_over_peer = nullptr;

// What the TLS hooks keep per connection, in its ex_data slot (owned).
struct TlsPeer {
  std::string address;
  bool logged = false;  // one record per connection
};

// The ex_data slot that holds each connection's TlsPeer, -1 until
// installed. Written once before the server starts.
int peer_index = -1;

// TLS record content types a handshake may start with.
bool IsTlsContentType(unsigned char type) {
  return type == SSL3_RT_CHANGE_CIPHER_SPEC || type == SSL3_RT_ALERT ||
         type == SSL3_RT_HANDSHAKE || type == SSL3_RT_APPLICATION_DATA;
}

std::string AlertName(unsigned char code) {
  // Introduced by TLS 1.3 and not named by every OpenSSL.
  if (code == TLS13_AD_CERTIFICATE_REQUIRED) return "certificate required";
  const std::string name = SSL_alert_desc_string_long(code);
  return name == "unknown" ? "alert " + std::to_string(code) : name;
}

// Why a message ends the handshake; empty when it does not.
std::string Refusal(bool sent, int content_type, const unsigned char* bytes,
                    std::size_t length) {
  if (content_type == SSL3_RT_HEADER && !sent && length > 0 &&
      !IsTlsContentType(bytes[0])) {
    return "refused: the client does not speak TLS (plaintext?)";
  }
  if (content_type != SSL3_RT_ALERT || length < 2 ||
      bytes[0] != SSL3_AL_FATAL) {
    return "";
  }
  return (sent ? "refused: " : "ended by the client: ") + AlertName(bytes[1]);
}

// Sees each TLS protocol message of a connection whose peer is known, on
// whichever gRPC thread runs its handshake, until the handshake is done.
void OnTlsMessage(int write, int, int content_type, const void* bytes,
                  std::size_t length, SSL* ssl, void*) {
  // The callback stays for the connection's life: OpenSSL calls it more
  // than once per record without looking again, so it cannot be removed
  // from inside.
  if (SSL_is_init_finished(ssl)) return;
  auto* peer = static_cast<TlsPeer*>(SSL_get_ex_data(ssl, peer_index));
  if (peer == nullptr || peer->logged) return;
  // Called from C code: nothing may escape.
  try {
    const std::string refusal =
        Refusal(write != 0, content_type,
                static_cast<const unsigned char*>(bytes), length);
    if (refusal.empty()) return;
    peer->logged = true;
    SERVING_LOG_WARNING << "TLS handshake with " << peer->address << " "
                        << refusal;
  } catch (...) {
  }
}

// Runs inside SSL_new, for every TLS connection object of the process.
void OnTlsConnectionCreated(void* parent, void*, CRYPTO_EX_DATA* data,
                            int index, long, void*) {
  if (handed_over_peer == nullptr) return;
  // No exception may cross into OpenSSL: without memory, no record.
  TlsPeer* peer = nullptr;
  try {
    peer = new TlsPeer{*handed_over_peer};
  } catch (...) {
    return;
  }
  if (CRYPTO_set_ex_data(data, index, peer) != 1) {
    delete peer;
    return;
  }
  // gRPC sets each connection's info callback itself; the message
  // callback is free.
  SSL_set_msg_callback(static_cast<SSL*>(parent), OnTlsMessage);
}

void OnTlsConnectionFreed(void*, void* peer, CRYPTO_EX_DATA*, int, long,
                          void*) {
  delete static_cast<TlsPeer*>(peer);
}

}  // namespace

void InstallTlsRefusalLog() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    peer_index = SSL_get_ex_new_index(0, nullptr, OnTlsConnectionCreated,
                                      nullptr, OnTlsConnectionFreed);
  });
}

std::string PeerAddress(const sockaddr* address, socklen_t length) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET &&
      length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address->sa_family == AF_INET6 &&
      length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    const std::string port = std::to_string(ntohs(v6->sin6_port));
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], host, sizeof(host));
      return std::string(host) + ":" + port;
    }
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof(host));
    return "[" + std::string(host) + "]:" + port;
  }
  return "unknown peer";
}

ConnectionFromPeer::ConnectionFromPeer(std::string peer)
    : peer_(std::move(peer)) {
  handed_over_peer = &peer_;
}

ConnectionFromPeer::~ConnectionFromPeer() { handed_over_peer = nullptr; }

}  // namespace serving
}  // namespace quarvel
