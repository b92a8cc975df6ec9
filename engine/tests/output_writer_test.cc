// The output writer on tensors made here: the reply's byte limit at its
// exact border, which at the real limit would take gigabytes to reach, and
// outputs that no script model can produce.
#include "model/output_writer.h"

#include <ATen/ATen.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "engine_test_support.h"

namespace quarvel {
namespace inference {
namespace test {
namespace {

using ::testing::HasSubstr;

at::Tensor Bytes(int64_t count) { return at::ones({count}, at::kByte); }

// A limit that a reply of these outputs meets exactly.
uint64_t ExactLimit(const std::vector<at::Tensor>& outputs) {
  uint64_t limit = 0;
  for (const at::Tensor& output : outputs) {
    limit += output.nbytes() + OutputFramingBytes(output.dim());
  }
  return limit;
}

TEST(OutputWriterTest, ReplyAtTheLimitIsWrittenAndOneByteOverIsNot) {
  const std::vector<at::Tensor> outputs = {Bytes(1000),
                                           Bytes(24).view({2, 3, 4})};
  const uint64_t limit = ExactLimit(outputs);
  TestReply reply;
  Status status = WriteOutputs(outputs, reply, limit);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(reply.size(), 2u);
  EXPECT_EQ(reply.outputs[1].Bytes(), std::vector<uint8_t>(24, 1));

  TestReply over;
  StderrCapture capture;
  status = WriteOutputs(outputs, over, limit - 1);
  EXPECT_EQ(status.code(), FAILED);
  EXPECT_THAT(status.message(),
              HasSubstr("take " + std::to_string(limit) +
                        " bytes with their framing, more than the " +
                        std::to_string(limit - 1) + " bytes a reply"));
  EXPECT_THAT(status.message(),
              HasSubstr("output 0 is [1000] of uint8, 1000 bytes; output 1 "
                        "is [2, 3, 4] of uint8, 24 bytes"));
  EXPECT_EQ(over.size(), 0u);
  EXPECT_EQ(ErrorLines(capture.Text()).size(), 1u);
}

// The real limit leaves room for the framing of a 2 GiB reply: the largest
// single output is a little under 2^31 - 1 bytes. Stride-0 views stand for
// the gigabytes.
TEST(OutputWriterTest, RealLimitCountsFraming) {
  EXPECT_EQ(kMaxReplyBytes, 2147483647u);
  const int64_t largest =
      static_cast<int64_t>(kMaxReplyBytes - OutputFramingBytes(1));
  const at::Tensor one = Bytes(1);
  TestReply reply;
  StderrCapture capture;
  EXPECT_EQ(WriteOutputs({one.expand({largest + 1})}, reply).code(), FAILED);
  EXPECT_EQ(WriteOutputs({one.expand({largest / 2}), one.expand({largest / 2})},
                         reply)
                .code(),
            FAILED);
  EXPECT_EQ(reply.size(), 0u);
}

// A view whose sizes reach past the end of its storage: its bytes would be
// read from beyond the allocation.
TEST(OutputWriterTest, ViewBeyondItsStorageIsRefused) {
  at::Tensor tensor = Bytes(8);
  const std::vector<int64_t> sizes = {4, 4};
  const std::vector<int64_t> strides = {4, 1};
  tensor.unsafeGetTensorImpl()->set_sizes_and_strides(sizes, strides);
  TestReply reply;
  StderrCapture capture;
  const Status status = WriteOutputs({tensor}, reply);
  EXPECT_EQ(status.code(), FAILED);
  EXPECT_THAT(status.message(),
              HasSubstr("output 0 of the model views elements beyond the 8 "
                        "bytes of its storage"));
  EXPECT_EQ(reply.size(), 0u);
}

}  // namespace
}  // namespace test
}  // namespace inference
}  // namespace quarvel
