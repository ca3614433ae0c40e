// Several commands framed into one write buffer, each from sequence number 0.
#include "mysql/protocol/command_batch.h"

#include <gtest/gtest.h>

#include "mysql/protocol/command.h"
#include "mysql/protocol/packet_codec.h"
#include "support/bytes.h"

namespace client_robot::mysql {
namespace {

using ::client_robot::testing::Bytes;
using ::client_robot::testing::Packet;

TEST(CommandBatchTest, StatementTransactionIsThreeCommandsEachFromSequenceZero) {
  const Param params[] = {int64_t{7}, std::string_view("x")};
  std::string execute;
  ASSERT_TRUE(AppendComStmtExecute(execute, 5, params).has_value());
  std::string out = "before";
  ASSERT_TRUE(AppendStatementTransaction(out, 5, params).has_value());
  EXPECT_EQ(out, "before" + Packet("\x03START TRANSACTION", 0) + Packet(execute, 0) +
                     Packet("\x03" "COMMIT", 0));
}

TEST(CommandBatchTest, OneCommandFramedAsTheConnectionFramesIt) {
  std::string alone;
  alone.append(kPacketHeaderSize, '\0');
  AppendComQuery(alone, "SELECT 1");
  FramePayload(alone, 0);
  std::string batch;
  ASSERT_TRUE(AppendTextCommand(batch, "SELECT 1").has_value());
  EXPECT_EQ(batch, alone);
}

// A payload beyond what the client sends is refused and leaves the buffer as it was, so
// the commands before it in the batch still go out whole.
TEST(CommandBatchTest, TooLargeAPayloadLeavesTheBufferAsItWas) {
  const std::string big(kMaxSendPayload, 'x');
  const Param params[] = {std::string_view(big)};
  std::string out = Packet("\x0E", 0);
  const std::string before = out;
  auto appended = AppendStatementTransaction(out, 1, params);
  ASSERT_FALSE(appended.has_value());
  EXPECT_EQ(appended.error().text(), kPacketTooLarge);
  EXPECT_EQ(out, before);

  const size_t start = OpenCommand(out);
  out.append(kMaxSendPayload, 'y');
  ASSERT_TRUE(CloseCommand(out, start).has_value()) << "the largest payload sent";
  EXPECT_EQ(out.substr(start, 4), Bytes({0x00, 0x00, 0x40, 0x00}));
}

}  // namespace
}  // namespace client_robot::mysql
