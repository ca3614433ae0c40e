// The two lines of an outage: when copies begin to fail because the database cannot be
// reached, and when it answers again.
#include "replay/outage_watch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "replay/fake_replay_clock.h"

namespace client_robot::replay {
namespace {

using namespace std::chrono_literals;

struct Said {
  OutageWatch::Turn turn;
  std::string line;
};

class OutageWatchTest : public ::testing::Test {
 protected:
  OutageWatch::TimePoint At(std::chrono::milliseconds offset) { return kFakeClockStart + offset; }

  std::vector<Said> said;
  OutageWatch watch{[this](OutageWatch::Turn turn, const std::string& line) {
    said.push_back({turn, line});
  }};
};

// Only a copy begun after the outage was noticed ends it.
TEST_F(OutageWatchTest, OneLineEachWayWithTheReasonTheTimeGoneAndTheCopiesFailed) {
  const char* refused = "dial tcp 127.0.0.1:3306: connect: Connection refused";
  watch.CopyInserted(At(0ms), watch.Epoch());
  // Under way on another worker's connection when the database went away.
  const uint64_t before = watch.Epoch();
  watch.CopyFailed(At(1000ms), true, refused);
  watch.CopyInserted(At(1010ms), before);
  for (int i = 0; i < 50; ++i) watch.CopyFailed(At(1100ms + i * 10ms), i % 2 == 0, "other");
  EXPECT_TRUE(watch.Down());
  watch.CopyInserted(At(5250ms), watch.Epoch());
  watch.CopyInserted(At(5300ms), watch.Epoch());
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].turn, OutageWatch::Turn::kGone);
  EXPECT_EQ(said[0].line,
            std::string("copies failing: the database cannot be reached: ") + refused);
  EXPECT_EQ(said[1].turn, OutageWatch::Turn::kBack);
  EXPECT_EQ(said[1].line, "the database answers again after 4.2 s; 51 copies failed meanwhile");
  EXPECT_FALSE(watch.Down());

  // A second outage is told again, on its own figures.
  watch.CopyFailed(At(9000ms), true, "unexpected EOF");
  watch.CopyInserted(At(9100ms), watch.Epoch());
  ASSERT_EQ(said.size(), 4u);
  EXPECT_EQ(said[2].line, "copies failing: the database cannot be reached: unexpected EOF");
  EXPECT_EQ(said[3].line, "the database answers again after 0.1 s; 1 copy failed meanwhile");
}

// Copies that failed while connections could be had (a missing table, a lost connection)
// are no outage.
TEST_F(OutageWatchTest, FailuresOfReachedDatabaseSayNothing) {
  for (int i = 0; i < 10; ++i) watch.CopyFailed(At(i * 1ms), false, "Error 1146");
  watch.CopyInserted(At(20ms), watch.Epoch());
  EXPECT_FALSE(watch.Down());
  EXPECT_TRUE(said.empty());
}

}  // namespace
}  // namespace client_robot::replay
