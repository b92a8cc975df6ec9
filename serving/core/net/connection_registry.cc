/*
 * Keeps connected sockets under a textual peer key and shuts one down on request. Add files an
 * entry under the key PeerKey makes, and Close looks it up with PeerKeyOfGrpcPeer, which ends in a
 * call to PeerKey so that both spell an address alike. The two maps mirror each other and change
 * together under one lock. Entries go only when Add displaces them or Close takes them out, so one
 * may outlast its connection; the stored inode tells the two cases apart.
 */
#include "serving/core/net/connection_registry.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>

namespace quarvel {
namespace serving {

namespace {

// The socket's inode, or 0 when fd is no open socket.
ino_t SocketInode(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISSOCK(status.st_mode)) return 0;
  return status.st_ino;
}

std::string Replace(std::string text, const std::string& from,
                    const std::string& to) {
  // The search resumes after the inserted text, so a replacement is never scanned again. `from`
  // must not be empty, or the loop would not end.
  for (size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::string PeerKey(const sockaddr* address) {
  char host[INET6_ADDRSTRLEN] = {};
  if (address->sa_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(address);
    inet_ntop(AF_INET, &v4->sin_addr, host, sizeof(host));
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address->sa_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(address);
    const uint16_t port = ntohs(v6->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      in_addr v4;
      std::memcpy(&v4, v6->sin6_addr.s6_addr + 12, sizeof(v4));
      inet_ntop(AF_INET, &v4, host, sizeof(host));
      return std::string(host) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof(host));
    return "[" + std::string(host) + "]:" + std::to_string(port);
  }
  return std::string();
}

std::string PeerKeyOfGrpcPeer(const std::string& grpc_peer) {
  const size_t colon = grpc_peer.find(':');
  if (colon == std::string::npos) return std::string();
  const std::string scheme = grpc_peer.substr(0, colon);
  std::string rest = grpc_peer.substr(colon + 1);
  rest = Replace(Replace(rest, "%5B", "["), "%5D", "]");
  // The last colon, because an IPv6 host has colons of its own.
  const size_t port_colon = rest.rfind(':');
  if (port_colon == std::string::npos) return std::string();
  std::string host = rest.substr(0, port_colon);
  const int port = std::atoi(rest.c_str() + port_colon + 1);
  if (port <= 0 || port > 65535) return std::string();
  if (scheme == "ipv4") {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) != 1) return "";
    return PeerKey(reinterpret_cast<const sockaddr*>(&v4));
  }
  if (scheme == "ipv6") {
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(static_cast<uint16_t>(port));
    // Going through the binary form evens out spellings: "0:0:0:0:0:0:0:1" and "::1" give one key.
    if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) != 1) return "";
    return PeerKey(reinterpret_cast<const sockaddr*>(&v6));
  }
  return std::string();
}

void ConnectionRegistry::Add(int fd, const sockaddr* peer) {
  const std::string key = PeerKey(peer);
  const ino_t inode = SocketInode(fd);
  std::lock_guard<std::mutex> lock(mutex_);
  const auto previous = by_fd_.find(fd);
  if (previous != by_fd_.end()) {
    const auto named = fd_by_peer_.find(previous->second.peer);
    if (named != fd_by_peer_.end() && named->second == fd) {
      fd_by_peer_.erase(named);
    }
    by_fd_.erase(previous);
  }
  // Checked only after the old entry is dropped, so a descriptor that cannot be recorded still
  // loses its stale record.
  if (key.empty() || inode == 0) return;
  // A peer address names one open connection at a time; an entry it had
  // belongs to a connection that has ended.
  const auto named = fd_by_peer_.find(key);
  if (named != fd_by_peer_.end()) by_fd_.erase(named->second);
  by_fd_[fd] = Connection{inode, key};
  fd_by_peer_[key] = fd;
}

bool ConnectionRegistry::Close(const std::string& grpc_peer) {
  const std::string key = PeerKeyOfGrpcPeer(grpc_peer);
  std::lock_guard<std::mutex> lock(mutex_);
  // Add stores no empty key, so a peer that could not be parsed is not found here.
  const auto named = fd_by_peer_.find(key);
  if (named == fd_by_peer_.end()) return false;
  const int fd = named->second;
  const auto connection = by_fd_.find(fd);
  // A closed descriptor gives inode 0, which Add never stores, so it cannot match.
  const bool same_socket =
      connection != by_fd_.end() && SocketInode(fd) == connection->second.inode;
  // The entry goes whatever the outcome; a second Close for the same peer returns false.
  fd_by_peer_.erase(named);
  if (connection != by_fd_.end()) by_fd_.erase(connection);
  return same_socket && shutdown(fd, SHUT_RDWR) == 0;
}

}  // namespace serving
}  // namespace quarvel
