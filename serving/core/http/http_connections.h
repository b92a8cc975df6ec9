// The HTTP listener's open connections, kept for the two bounds that a
// client sending slowly must not stretch: the time a request's head may
// take to arrive, and the places left for new clients.
#ifndef QUARVEL_SERVING_CORE_HTTP_HTTP_CONNECTIONS_H_
#define QUARVEL_SERVING_CORE_HTTP_HTTP_CONNECTIONS_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace quarvel {
namespace serving {

// A connection's request head must arrive whole within `head_time` of the
// connection, or of the previous answer on it, however it trickles in; a
// connection past that is shut. When a connection takes the last of
// `max_connections` places, the oldest other connection still receiving
// its head is shut, so that the next client finds a place free.
//
// The connection's own thread reports it: Opened once, then for each
// request HeadArrived and AnswerSent, then Closed once; connections'
// threads report at once. A thread of
// this class's own shuts connections whose head is late; it never closes
// the listener's descriptors, only the duplicates it keeps, so it cannot
// touch a descriptor the listener has closed and the kernel has reused.
class HttpConnections {
 public:
  using Clock = std::chrono::steady_clock;

  // One open connection. `target` belongs to the connection's thread; the
  // other members are guarded by the table's mutex.
  struct Connection {
    std::string target;  // the current request's target, as sent

    // A duplicate of the listener's descriptor, owned; -1 when none could
    // be made (the process was out of descriptors), and the connection
    // then cannot be shut.
    int fd = -1;
    Clock::time_point head_since;
    bool receiving_head = true;
    bool shut = false;
    std::list<Connection>::iterator self;
  };

  HttpConnections(Clock::duration head_time, size_t max_connections);
  // Stops the thread; connections not yet Closed have their duplicates
  // closed.
  ~HttpConnections();
  HttpConnections(const HttpConnections&) = delete;
  HttpConnections& operator=(const HttpConnections&) = delete;

  // A new connection on `fd`, whose head clock starts now. Never null.
  Connection* Opened(int fd);
  // Its request's head has arrived: the clock stops.
  void HeadArrived(Connection* connection);
  // Its answer has gone: the next head's clock starts.
  void AnswerSent(Connection* connection);
  // The listener closes it; `connection` is invalid after.
  void Closed(Connection* connection);

 private:
  // Whether `connection` is receiving a head and can still be shut
  // (mutex_ held).
  static bool Shuttable(const Connection& connection);
  // Shuts `connection` (mutex_ held).
  static void Shut(Connection& connection);
  // The thread: shuts each connection whose head is late, when it is.
  void ShutLateHeads();

  const Clock::duration head_time_;
  const size_t max_connections_;

  std::mutex mutex_;
  std::condition_variable changed_;  // a new head clock, or stopping_
  // Guarded by mutex_, in the order their head clocks started, oldest
  // first.
  std::list<Connection> connections_;
  bool stopping_ = false;  // guarded by mutex_
  std::thread thread_;     // runs ShutLateHeads; last, started last
};

}  // namespace serving
}  // namespace quarvel

#endif  // QUARVEL_SERVING_CORE_HTTP_HTTP_CONNECTIONS_H_
