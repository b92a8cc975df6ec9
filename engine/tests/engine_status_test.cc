// The bounds on the messages the engine hands back.
#include "engine_status.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace quarvel {
namespace inference {
namespace {

using ::testing::EndsWith;
using ::testing::StartsWith;

TEST(BoundedMessageTest, ShortMessagesPassUnchanged) {
  for (const std::string& message :
       {std::string(), std::string("line one\nline two"),
        std::string(kMaxMessageBytes, 'm')}) {
    EXPECT_EQ(BoundedMessage(message), message);
  }
}

TEST(BoundedMessageTest, LongMessagesAreCutAndSaySo) {
  const std::string bounded =
      BoundedMessage("start " + std::string(131072, 'x'));
  EXPECT_EQ(bounded.size(), kMaxMessageBytes);
  EXPECT_THAT(bounded, StartsWith("start xxx"));
  EXPECT_THAT(bounded, EndsWith("x... [cut, 131078 bytes in all]"));
}

// Two-byte characters at every possible cut: what is kept ends with a
// whole one.
TEST(BoundedMessageTest, CutsNoCharacterInTwo) {
  for (size_t offset = 0; offset < 2; ++offset) {
    std::string message(offset, 'a');
    for (int i = 0; i < 1000; ++i) message += "\xc3\xa9";  // é
    const std::string bounded = BoundedMessage(message);
    const size_t kept = bounded.find("... [cut");
    ASSERT_NE(kept, std::string::npos);
    EXPECT_EQ((kept - offset) % 2, 0u) << "offset " << offset;
    EXPECT_LE(bounded.size(), kMaxMessageBytes);
  }
}

}  // namespace
}  // namespace inference
}  // namespace quarvel
