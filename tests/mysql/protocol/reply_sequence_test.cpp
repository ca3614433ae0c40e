// Replies read in order from bytes cut anywhere, each matched to the command it answers.
#include "mysql/protocol/reply_sequence.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mysql/protocol/packet_codec.h"
#include "support/bytes.h"

namespace client_robot::mysql {
namespace {

using ::client_robot::testing::Bytes;
using ::client_robot::testing::Packet;

// The two counts are length-encoded, followed by two bytes of status and two of warnings. Bit
// 0x0008 in the status announces another result, which is how a caller makes one reply span two OK
// packets.
std::string Ok(uint64_t affected, uint64_t insert_id, uint16_t status = 0x0002) {
  std::string p = Bytes({0x00});
  AppendLengthEncodedInt(p, affected);
  AppendLengthEncodedInt(p, insert_id);
  AppendInt2(p, status);
  AppendInt2(p, 0);
  return p;
}

std::string Err(uint16_t number, std::string_view message) {
  std::string p = Bytes({0xFF});
  AppendInt2(p, number);
  // The # introduces a five-character SQL state, and the message starts right after it.
  p += "#HY000";
  p += message;
  return p;
}

// The marker FE, no warnings and status 0x0002. It closes a list of definitions as well as the
// rows.
const std::string kEof = Bytes({0xFE, 0x00, 0x00, 0x02, 0x00});

std::string Column(std::string_view name, uint8_t type) {
  std::string p;
  for (std::string_view part : {std::string_view("def"), std::string_view(""),
                                std::string_view(""), std::string_view(""), name, name}) {
    AppendLengthEncodedString(p, part);
  }
  // 0x0C is the length of the fixed fields that follow: 2 + 4 + 1 + 2 + 1 + 2 = 12 bytes.
  AppendLengthEncodedInt(p, 0x0C);
  AppendInt2(p, 63);
  AppendInt4(p, 20);
  AppendInt1(p, type);
  AppendInt2(p, 0);
  AppendInt1(p, 0);
  AppendInt2(p, 0);
  return p;
}

// A row set of one BIGINT column, in the binary protocol, with `keys` as its rows.
std::string KeyRows(std::vector<int64_t> keys) {
  std::string out = Packet(Bytes({0x01}), 1) + Packet(Column("id", 0x08), 2) + Packet(kEof, 3);
  // The column count, the definition and its end marker took 1 to 3. The rows carry on from 4, and
  // the closing marker takes the number after the last row.
  uint8_t seq = 4;
  for (int64_t key : keys) {
    std::string row = Bytes({0x00, 0x00});  // header, null bitmap
    AppendInt8(row, static_cast<uint64_t>(key));
    out += Packet(row, seq++);
  }
  return out + Packet(kEof, seq);
}

struct Seen {
  uint32_t tag;
  Reply::Kind kind;
  // Which one it is depends on kind; a row set without a first integer gives -1.
  int64_t value;  // affected rows, first integer, error number or statement id

  bool operator==(const Seen&) const = default;
};

// Feeds `stream` to `sequence` `cut` bytes at a time and gives every reply read.
Result<std::vector<Seen>> ReadAll(ReplySequence& sequence, const std::string& stream, size_t cut) {
  std::vector<Seen> seen;
  // Bytes received but not yet consumed, as a connection's read buffer would hold them.
  std::string pending;
  Reply reply;
  for (size_t at = 0; at < stream.size() || !pending.empty();) {
    if (at < stream.size()) {
      pending += stream.substr(at, cut);
      at += cut;
    }
    while (true) {
      auto step = sequence.Read(AsBytes(pending), reply);
      if (!step) return std::unexpected(step.error());
      // Consumed bytes are dropped even when the reply is not finished: the sequence keeps its own
      // place within a reply, so they must not be offered again.
      pending.erase(0, step->consumed);
      // Not done means that more bytes are needed. After a finished reply the loop goes on, since
      // one piece may hold several replies.
      if (!step->done) break;
      int64_t value = 0;
      switch (reply.kind) {
        case Reply::Kind::kOk: value = static_cast<int64_t>(reply.ok.affected_rows); break;
        case Reply::Kind::kRows: value = reply.first_integer.value_or(-1); break;
        case Reply::Kind::kError: value = reply.error.number; break;
        case Reply::Kind::kPrepared: value = reply.prepared.statement_id; break;
      }
      seen.push_back({reply.tag, reply.kind, value});
    }
    // With the stream used up, bytes that Read does not take would keep the outer loop running for
    // ever, so they are reported as an error.
    if (at >= stream.size() && !pending.empty()) {
      return std::unexpected(Error("bytes left over: " + std::to_string(pending.size())));
    }
  }
  return seen;
}

TEST(ReplySequenceTest, RepliesMatchTheirCommandsInOrderHoweverTheBytesAreCut) {
  // Statement 9 has one column and two parameters. The stream therefore carries two parameter
  // definitions with their end marker, then one column definition with its own.
  std::string prepare_ok = Bytes({0x00, 0x09, 0, 0, 0, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00});
  const std::string stream =
      Packet(prepare_ok, 1) + Packet(Column("?", 0xFD), 2) + Packet(Column("?", 0xFD), 3) +
      Packet(kEof, 4) + Packet(Column("id", 0x08), 5) + Packet(kEof, 6) +  // prepare
      Packet(Ok(0, 0), 1) + KeyRows({42, 43}) + Packet(Ok(0, 0), 1) +      // a run inserted
      Packet(Ok(0, 0), 1) + Packet(Ok(1, 77), 1) + Packet(Err(1213, "Deadlock"), 1) +
      Packet(Ok(0, 0, 0x000A), 1) + Packet(Ok(3, 0), 2);  // two results, one reply
  // The stream's last two OK packets make one reply: the first has status 0x000A, which includes
  // the more-results bit, and the entry for tag 6 shows the 3 rows of the second. The error for
  // tag 5 does not disturb the match of tag 6.
  const std::vector<Seen> want = {
      {99, Reply::Kind::kPrepared, 9}, {0, Reply::Kind::kOk, 0},  {1, Reply::Kind::kRows, 42},
      {2, Reply::Kind::kOk, 0},        {3, Reply::Kind::kOk, 0},  {4, Reply::Kind::kOk, 1},
      {5, Reply::Kind::kError, 1213},  {6, Reply::Kind::kOk, 3},
  };
  // A cut of 1 splits even the four-byte headers, while the full size delivers every reply in one
  // piece.
  for (const size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{64}, stream.size()}) {
    SCOPED_TRACE("cut every " + std::to_string(cut) + " bytes");
    ReplySequence sequence(8);
    ASSERT_TRUE(sequence.Expect(ReplyShape::kPrepared, 99));
    for (uint32_t tag = 0; tag < 7; ++tag) {
      ASSERT_TRUE(sequence.Expect(
          tag % 3 == 1 ? ReplyShape::kBinaryResult : ReplyShape::kTextResult, tag));
    }
    auto seen = ReadAll(sequence, stream, cut);
    ASSERT_TRUE(seen.has_value()) << seen.error().text();
    EXPECT_EQ(*seen, want);
    // A reply cut short could be consumed without leaving bytes over, so this check is what shows
    // that each command was answered.
    EXPECT_EQ(sequence.Awaited(), 0u);
  }
}

TEST(ReplySequenceTest, HoldsNoMoreThanItsCapacity) {
  ReplySequence sequence(2);
  EXPECT_TRUE(sequence.Expect(ReplyShape::kTextResult, 1));
  EXPECT_TRUE(sequence.Expect(ReplyShape::kTextResult, 2));
  // A refused Expect reports false, so a caller must check it before relying on a reply for that
  // tag.
  EXPECT_FALSE(sequence.Expect(ReplyShape::kTextResult, 3));
  // Clear drops both waiting entries and so makes room again.
  sequence.Clear();
  EXPECT_EQ(sequence.Awaited(), 0u);
  EXPECT_TRUE(sequence.Expect(ReplyShape::kTextResult, 4));
}

// Replies that cannot belong to the commands sent leave the stream out of step: an error,
// never a reply matched to the wrong command.
TEST(ReplySequenceTest, RepliesOutOfStepAreErrors) {
  struct Case {
    const char* what;
    ReplyShape shape;
    std::string bytes;
  };
  // Apart from the gap, the packets are numbered correctly, so it is their content that is
  // refused. The column count of 0 uses the three-byte form FC 00 00, because a plain 00 as first
  // byte would be read as an OK packet.
  const Case cases[] = {
      {"a sequence gap", ReplyShape::kTextResult, Packet(Ok(0, 0), 2)},
      {"a local file request", ReplyShape::kTextResult, Packet("\xFB/etc/passwd", 1)},
      {"definitions not ended", ReplyShape::kBinaryResult,
       Packet(Bytes({0x01}), 1) + Packet(Column("id", 0x08), 2) + Packet(Ok(0, 0), 3)},
      {"an empty payload", ReplyShape::kTextResult, Packet("", 1)},
      {"a column count of 0", ReplyShape::kBinaryResult, Packet(Bytes({0x00 + 0xFC, 0, 0}), 1)},
      {"a short prepare reply", ReplyShape::kPrepared, Packet(Bytes({0x00, 1, 0}), 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ReplySequence sequence(1);
    ASSERT_TRUE(sequence.Expect(c.shape, 1));
    Reply reply;
    // The whole reply is offered at once, so the failure has to come from this single call and not
    // from waiting for more bytes.
    auto step = sequence.Read(AsBytes(c.bytes), reply);
    EXPECT_FALSE(step.has_value());
  }
  // Nothing was expected here, so even a well-formed OK has no command to belong to and must fail.
  ReplySequence none(1);
  Reply reply;
  EXPECT_FALSE(none.Read(AsBytes(Packet(Ok(0, 0), 1)), reply).has_value())
      << "a reply to no command";
}

}  // namespace
}  // namespace client_robot::mysql
