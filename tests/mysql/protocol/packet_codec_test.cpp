// Framing and primitive encodings of the protocol.
#include "mysql/protocol/packet_codec.h"

#include <gtest/gtest.h>

#include <string>

#include "support/bytes.h"

namespace client_robot::mysql {
namespace {

using ::client_robot::testing::Bytes;

// One byte holds values up to 250, since 0xFB is the null marker and the bytes FC, FD and FE
// announce 2, 3 and 8 further bytes. The cases sit on both sides of each change of width.
TEST(PacketCodecTest, LengthEncodedIntegersAtEveryWidthBoundary) {
  struct Case {
    uint64_t value;
    std::string encoded;
  } cases[] = {
      {0, Bytes({0x00})},
      {250, Bytes({0xFA})},
      {251, Bytes({0xFC, 0xFB, 0x00})},
      {0xFFFF, Bytes({0xFC, 0xFF, 0xFF})},
      {0x10000, Bytes({0xFD, 0x00, 0x00, 0x01})},
      {0xFFFFFF, Bytes({0xFD, 0xFF, 0xFF, 0xFF})},
      {0x1000000, Bytes({0xFE, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00})},
      {UINT64_MAX, Bytes({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::string out;
    AppendLengthEncodedInt(out, c.value);
    EXPECT_EQ(out, c.encoded);
    // Reading the expected bytes back checks the other direction, and AtEnd shows that the reader
    // took the whole encoding.
    PayloadReader r(AsBytes(c.encoded));
    EXPECT_EQ(r.LengthEncodedInt(), c.value);
    EXPECT_TRUE(r.ok());
    EXPECT_TRUE(r.AtEnd());
  }
}

TEST(PacketCodecTest, ReaderFailsPastTheEndAndOnNullMarkers) {
  // Three strings in a row: a null, "abc" with its length 3, and one whose length reaches past the
  // end.
  const std::string data = Bytes({0xFB, 0x03, 'a', 'b', 'c', 0x05, 'x'});
  PayloadReader r(AsBytes(data));
  bool is_null = false;
  EXPECT_EQ(r.LengthEncodedString(&is_null), "");
  EXPECT_TRUE(is_null);
  EXPECT_EQ(r.LengthEncodedString(&is_null), "abc");
  EXPECT_FALSE(is_null);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.LengthEncodedString(), "");  // claims 5 bytes, 1 left
  EXPECT_FALSE(r.ok());
  // A failed reader keeps returning empty or zero values here, so several fields can be read
  // before ok() is checked once.
  EXPECT_EQ(r.Int4(), 0u);

  // The marker FC announces two bytes and one follows.
  const std::string truncated = Bytes({0xFC, 0x01});
  PayloadReader t(AsBytes(truncated));
  t.LengthEncodedInt();
  EXPECT_FALSE(t.ok());
}

// Builds a framed buffer from a payload the way the connection does.
std::string Frame(std::string_view payload, uint8_t sequence, uint8_t* next = nullptr) {
  // Room for the header is set aside before the payload goes in, because FramePayload fills the
  // header at the front of the buffer.
  std::string buffer(kPacketHeaderSize, '\0');
  buffer.append(payload);
  const uint8_t n = FramePayload(buffer, sequence);
  if (next != nullptr) *next = n;
  return buffer;
}

TEST(PacketCodecTest, SmallPayloadGetsOneHeader) {
  uint8_t next = 0;
  // A header is a three-byte length, low byte first, and the sequence number. The length of 9
  // counts the command byte and the 8 characters of the text.
  EXPECT_EQ(Frame("\x03SELECT 1", 0, &next), Bytes({9, 0, 0, 0}) + "\x03SELECT 1");
  EXPECT_EQ(next, 1);
  EXPECT_EQ(Frame("", 255, &next), Bytes({0, 0, 0, 255}));
  EXPECT_EQ(next, 0);  // the sequence number wraps
}

// A full packet tells the reader that more follows, so a payload of exactly the maximum needs an
// empty packet to end it. That is why the sizes sit just below, on and above the limit, and on
// twice the limit.
TEST(PacketCodecTest, LargePayloadsAreSplitAndJoinedAgain) {
  struct Case {
    size_t size;
    size_t packets;  // including an empty last one after an exact multiple
  } cases[] = {
      {kMaxPacketPayload - 1, 1},
      {kMaxPacketPayload, 2},
      {kMaxPacketPayload + 10, 2},
      {2 * kMaxPacketPayload, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string payload(c.size, '\0');
    // Marks spread over the payload make a lost or misplaced part show up, without filling each
    // byte.
    for (size_t i = 0; i < payload.size(); i += 4099) payload[i] = static_cast<char>(i % 251);
    uint8_t next = 0;
    const std::string framed = Frame(payload, 3, &next);
    EXPECT_EQ(framed.size(), c.size + c.packets * kPacketHeaderSize);
    EXPECT_EQ(next, 3 + c.packets);

    uint8_t sequence = 3;
    std::string joined;
    // Everything but the last byte: not yet complete.
    auto partial = ExtractPayload(AsBytes(framed).first(framed.size() - 1), sequence, joined);
    ASSERT_TRUE(partial.has_value());
    EXPECT_FALSE(partial->complete);
    // Too few bytes is not an error, and the sequence number must stay as it was: the caller tries
    // again from the first packet once more bytes have arrived. With a moved number the retry
    // would look out of sync.
    EXPECT_EQ(sequence, 3);

    // The same joined buffer is passed again, so anything the unfinished attempt left in it must
    // not end up in the payload.
    auto whole = ExtractPayload(AsBytes(framed), sequence, joined);
    ASSERT_TRUE(whole.has_value());
    ASSERT_TRUE(whole->complete);
    EXPECT_EQ(whole->consumed, framed.size());
    EXPECT_EQ(whole->joined, c.packets > 1);
    // EXPECT_TRUE keeps a failure from printing both large payloads, as EXPECT_EQ would.
    EXPECT_TRUE(AsText(whole->payload) == payload);
    EXPECT_EQ(sequence, next);
  }
}

TEST(PacketCodecTest, ExtractTakesOnePayloadAndLeavesTheRest) {
  // Each frame carries the next number, as one stream of packets does, so the single sequence
  // variable can follow them all.
  const std::string stream = Frame("first", 1) + Frame("", 2) + Frame("third", 3);
  uint8_t sequence = 1;
  std::string joined;
  auto a = ExtractPayload(AsBytes(stream), sequence, joined);
  ASSERT_TRUE(a.has_value() && a->complete);
  EXPECT_EQ(AsText(a->payload), "first");
  // The caller moves past the first payload by the count of bytes consumed; ExtractPayload looks
  // at the front of what it is given.
  auto b = ExtractPayload(AsBytes(stream).subspan(a->consumed), sequence, joined);
  ASSERT_TRUE(b.has_value() && b->complete);
  EXPECT_TRUE(b->payload.empty());  // a zero-length packet: the caller's to judge
  EXPECT_EQ(sequence, 3);
}

// A number above the expected one gives the text about multiple statements, and one below it gives
// the other text.
TEST(PacketCodecTest, WrongSequenceNumbersNameTheDirection) {
  struct Case {
    uint8_t received;
    uint8_t expected;
    std::string text;
  } cases[] = {
      {5, 1, "commands out of sync. Did you run multiple statements at once?"},
      {0, 1, "commands out of sync. You can't run this command now"},
  };
  for (const Case& c : cases) {
    const std::string stream = Frame("x", c.received);
    uint8_t sequence = c.expected;
    std::string joined;
    auto r = ExtractPayload(AsBytes(stream), sequence, joined);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), c.text);
  }
}

}  // namespace
}  // namespace client_robot::mysql
