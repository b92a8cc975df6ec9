/*
 * Keeps a mutex-guarded list of connections, ordered by when each began waiting for a request
 * head, and shuts those that wait too long or hold the last place. Opened and AnswerSent put a
 * connection at the back with a fresh clock and wake the thread, which sleeps until the first
 * waiting entry is due. HeadArrived only clears a flag, so the thread may wake at the old
 * deadline, find nothing late and look again.
 */
#include "serving/core/http/http_connections.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarvel {
namespace serving {

HttpConnections::HttpConnections(Clock::duration head_time,
                                 size_t max_connections)
    : head_time_(head_time),
      max_connections_(max_connections),
      thread_([this] { ShutLateHeads(); }) {}

HttpConnections::~HttpConnections() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  thread_.join();
  for (const Connection& connection : connections_) {
    if (connection.fd >= 0) close(connection.fd);
  }
}

HttpConnections::Connection* HttpConnections::Opened(int fd) {
  Connection* opened = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    opened = &connections_.emplace_back();
    // Shutting down a duplicate ends the socket both descriptors share, while its number stays
    // reserved until closed here.
    opened->fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    opened->head_since = Clock::now();
    opened->self = std::prev(connections_.end());
    size_t open = 0;
    for (const Connection& connection : connections_) {
      open += connection.shut ? 0 : 1;
    }
    // The count includes the new connection: with a limit of 3, the third arrival already shuts an
    // older one, if any is still receiving its head.
    if (open >= max_connections_) {
      for (Connection& connection : connections_) {
        if (&connection == opened) break;
        if (Shuttable(connection)) {
          Shut(connection);
          break;
        }
      }
    }
  }
  changed_.notify_one();
  return opened;
}

void HttpConnections::HeadArrived(Connection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  connection->receiving_head = false;
}

void HttpConnections::AnswerSent(Connection* connection) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    connection->receiving_head = true;
    connection->head_since = Clock::now();
    // Splicing moves the node without copying it, so the caller's pointer and `self` stay valid.
    connections_.splice(connections_.end(), connections_, connection->self);
  }
  changed_.notify_one();
}

void HttpConnections::Closed(Connection* connection) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (connection->fd >= 0) close(connection->fd);
  connections_.erase(connection->self);
}

bool HttpConnections::Shuttable(const Connection& connection) {
  return connection.receiving_head && !connection.shut && connection.fd >= 0;
}

void HttpConnections::Shut(Connection& connection) {
  // The listener's poll then sees the connection end, and closes it.
  shutdown(connection.fd, SHUT_RDWR);
  // Keeps the thread from picking this entry again before Closed removes it.
  connection.shut = true;
}

void HttpConnections::ShutLateHeads() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    // The list runs in the order the head clocks started, so the first
    // connection receiving a head is the one due first.
    Connection* due = nullptr;
    // Searched afresh after each wait, since the entry waited for may have been erased meanwhile.
    for (Connection& connection : connections_) {
      if (Shuttable(connection)) {
        due = &connection;
        break;
      }
    }
    if (due == nullptr) {
      changed_.wait(lock);
    } else if (Clock::now() < due->head_since + head_time_) {
      changed_.wait_until(lock, due->head_since + head_time_);
    } else {
      Shut(*due);
    }
  }
}

}  // namespace serving
}  // namespace quarvel
