// The flood guard's count of calls alive per connection, driven as its
// interceptors drive it: one Add as a call starts, one Remove once it is
// gone.
#include "serving/core/net/call_flood_guard.h"

#include <gtest/gtest.h>

#include <string>

#include "serving/core/net/connection_registry.h"

namespace quarvel {
namespace serving {
namespace {

constexpr int kCap = kMaxStreamsPerConnection;

void AddCalls(CallFloodGuard& guard, const std::string& peer, int calls) {
  for (int i = 0; i < calls; ++i) guard.Add(peer);
}

void RemoveCalls(CallFloodGuard& guard, const std::string& peer, int calls) {
  for (int i = 0; i < calls; ++i) guard.Remove(peer);
}

// Streams reset under running calls show as more calls alive on one
// connection than it may have streams open; calls spread over connections,
// each within the cap, never do.
TEST(CallFloodGuardTest, TellsWhileAConnectionHasMoreCallsThanStreams) {
  ConnectionRegistry connections;
  CallFloodGuard guard(&connections);
  const std::string a = "ipv4:127.0.0.1:5501";
  const std::string b = "ipv4:127.0.0.1:5502";

  AddCalls(guard, a, kCap);
  AddCalls(guard, b, kCap);
  EXPECT_FALSE(guard.StreamsResetUnderCalls()) << "at the cap on both";

  AddCalls(guard, a, 1);
  AddCalls(guard, b, 1);
  EXPECT_TRUE(guard.StreamsResetUnderCalls()) << "past the cap on both";
  RemoveCalls(guard, a, 1);
  EXPECT_TRUE(guard.StreamsResetUnderCalls()) << "still past it on b";
  RemoveCalls(guard, b, 1);
  EXPECT_FALSE(guard.StreamsResetUnderCalls()) << "back at the cap";

  // Past the limit of calls alive, calls are refused but still counted
  // until they are gone, and the mark lasts as long as they do.
  AddCalls(guard, a, kMaxCallsAlivePerConnection - kCap);
  EXPECT_FALSE(guard.Add(a));
  EXPECT_TRUE(guard.StreamsResetUnderCalls());
  RemoveCalls(guard, a, kMaxCallsAlivePerConnection + 1);
  RemoveCalls(guard, b, kCap);
  EXPECT_FALSE(guard.StreamsResetUnderCalls()) << "every call gone";

  // A connection's entry goes with its last call; a new one starts afresh.
  AddCalls(guard, a, kCap + 1);
  EXPECT_TRUE(guard.StreamsResetUnderCalls());
  RemoveCalls(guard, a, kCap + 1);
  EXPECT_FALSE(guard.StreamsResetUnderCalls());
}

}  // namespace
}  // namespace serving
}  // namespace quarvel
