/*
 * Checks DelayLine against made-up times, so no test has to sleep. Bytes go in through Room, which
 * lends space to fill, and Arrived, which stamps them with a time; they come out through Due,
 * which only shows what is ripe, and Sent, which releases it from the front. Whatever Sent has not
 * taken stays held and shows up again in the next Due.
 */
#include "delay_line.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>

namespace client_robot::delay_proxy {
namespace {

using std::chrono::milliseconds;

const Clock::time_point kStart{};

Clock::time_point At(int ms) { return kStart + milliseconds(ms); }

// A failed ASSERT_EQ returns from Put alone, before memcpy could overrun a short span; the calling
// test carries on.
void Put(DelayLine& line, const std::string& bytes, Clock::time_point now) {
  const std::span<char> room = line.Room(bytes.size());
  ASSERT_EQ(room.size(), bytes.size());
  std::memcpy(room.data(), bytes.data(), bytes.size());
  line.Arrived(bytes.size(), now);
}

std::string DueText(DelayLine& line, Clock::time_point now) {
  const std::span<const char> due = line.Due(now);
  return {due.begin(), due.end()};
}

TEST(DelayLineTest, ChunksFallDueOneDelayAfterTheyArrivedInTheirOrder) {
  DelayLine line(milliseconds(10), 1 << 20);
  Put(line, "ab", At(0));
  Put(line, "cd", At(3));
  EXPECT_EQ(DueText(line, At(9)), "");
  EXPECT_EQ(line.NextDue(), At(10));
  EXPECT_EQ(DueText(line, At(10)), "ab");
  Put(line, "ef", At(12));
  // "ab" is still there because nothing was sent after the look at 10; "cd" joins it at 3 + 10 =
  // 13.
  EXPECT_EQ(DueText(line, At(13)), "abcd");
  line.Sent(3);  // the socket took part of it
  EXPECT_EQ(DueText(line, At(13)), "d");
  EXPECT_EQ(line.Held(), 3u);
  // "d" is already due, so the next time is that of "ef": 12 + 10 = 22.
  EXPECT_EQ(line.NextDue(), At(22));
  EXPECT_EQ(DueText(line, At(22)), "def");
  line.Sent(3);
  EXPECT_EQ(line.Held(), 0u);
  EXPECT_EQ(line.NextDue(), std::nullopt);
}

TEST(DelayLineTest, TheEndFollowsTheLastByteAndIsDueAsLate) {
  DelayLine line(milliseconds(10), 1 << 20);
  Put(line, "bye", At(0));
  line.EndArrived(At(4));
  EXPECT_TRUE(line.EndReceived());
  EXPECT_TRUE(line.Room(16).empty()) << "nothing is read after the end";
  EXPECT_EQ(DueText(line, At(12)), "bye");
  EXPECT_FALSE(line.EndDue(At(12))) << "not before its own time";
  EXPECT_FALSE(line.EndDue(At(14))) << "not before the bytes ahead of it are sent";
  // "bye" is already due and the end waits behind it, so no time is left to wait for; once the
  // bytes are sent, the end's 4 + 10 = 14 appears.
  EXPECT_EQ(line.NextDue(), std::nullopt);
  line.Sent(3);
  EXPECT_EQ(line.NextDue(), At(14));
  EXPECT_TRUE(line.EndDue(At(14)));
}

TEST(DelayLineTest, AFullLineOffersNoRoomUntilBytesLeaveOrItIsDrained) {
  DelayLine line(milliseconds(1), 8);
  Put(line, "12345678", At(0));
  EXPECT_TRUE(line.Full());
  EXPECT_TRUE(line.Room(4).empty());
  EXPECT_EQ(line.Room(4, /*past_limit=*/true).size(), 4u) << "a closed side is drained whole";
  ASSERT_EQ(DueText(line, At(1)), "12345678");
  line.Sent(5);
  EXPECT_FALSE(line.Full());
  Put(line, "9", At(2));
  EXPECT_EQ(DueText(line, At(3)), "6789");
}

TEST(DelayLineTest, ManyChunksSentInRandomPiecesComeOutAsTheyWentIn) {
  std::mt19937 random(7);
  DelayLine line(milliseconds(5), 64 << 10);
  std::string in;
  std::string out;
  int now = 0;
  while (out.size() < 4u << 20) {
    ++now;
    const size_t size = std::uniform_int_distribution<size_t>(1, 9000)(random);
    const std::span<char> room = line.Room(size);
    for (char& byte : room) {
      byte = static_cast<char>(random());
      in.push_back(byte);
    }
    line.Arrived(room.size(), At(now));
    const std::span<const char> due = line.Due(At(now));
    const size_t take =
        due.empty() ? 0 : std::uniform_int_distribution<size_t>(0, due.size())(random);
    out.append(due.data(), take);
    line.Sent(take);
    // Room may overshoot the limit by one request: 65535 held plus 9000 is 74535, just inside the
    // bound of 74536.
    ASSERT_LE(line.Held(), (64u << 10) + 9000);
  }
  // The loop stops with bytes possibly still held, so only the first out.size() bytes of the input
  // are compared.
  ASSERT_EQ(in.compare(0, out.size(), out), 0);
}

}  // namespace
}  // namespace client_robot::delay_proxy
