#include "replay/schedule.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "replay/fake_replay_clock.h"

namespace client_robot::replay {
namespace {

using namespace std::chrono_literals;
using TimePoint = Schedule::TimePoint;

TEST(ScheduleTest, WithoutLimitsEverySlotIsDueAtOnceAndNeverEnds) {
  Schedule schedule(ScheduleLimits{}, kFakeClockStart);
  for (auto now : {kFakeClockStart, kFakeClockStart + 1s, kFakeClockStart + 1000h}) {
    const auto slot = schedule.Take(now);
    EXPECT_FALSE(slot.end);
    EXPECT_EQ(slot.due, now);
  }
  EXPECT_EQ(schedule.Attempted(), 3);
  EXPECT_EQ(schedule.LetGo(), 0);
}

TEST(ScheduleTest, RateDueTimesAreStartPlusKOverR) {
  struct Case {
    double rate;
    std::vector<std::chrono::nanoseconds> dues;
  };
  const Case cases[] = {
      {100, {0ms, 10ms, 20ms, 30ms}},
      {0.5, {0s, 2s, 4s}},
      {3, {0ns, 333'333'333ns, 666'666'667ns, 1s}},
  };
  for (const Case& c : cases) {
    Schedule schedule(ScheduleLimits{.rate = c.rate}, kFakeClockStart);
    for (auto due : c.dues) {
      // Asked early: the slot is handed out, due later; a copy never starts before.
      const auto slot = schedule.Take(kFakeClockStart);
      ASSERT_FALSE(slot.end);
      EXPECT_EQ(slot.due - kFakeClockStart, due) << "rate " << c.rate;
    }
  }
}

TEST(ScheduleTest, SlotsMoreThanASecondLateAreLetGoWithoutABurst) {
  Schedule schedule(ScheduleLimits{.rate = 100}, kFakeClockStart);
  EXPECT_EQ(schedule.Take(kFakeClockStart).due, kFakeClockStart);
  // A stall of 5 s: slot 1 (due at 10 ms) to the last one due before 4 s are let go.
  const TimePoint now = kFakeClockStart + 5s;
  const auto slot = schedule.Take(now);
  EXPECT_EQ(slot.due, kFakeClockStart + 4s);
  EXPECT_EQ(schedule.LetGo(), 399);
  // The ones within the second are taken one by one, not skipped.
  EXPECT_EQ(schedule.Take(now).due, kFakeClockStart + 4010ms);
  EXPECT_EQ(schedule.LetGo(), 399);
  EXPECT_EQ(schedule.Attempted(), 3);
  // Exactly one second late is not more than a second: kept.
  Schedule edge(ScheduleLimits{.rate = 1}, kFakeClockStart);
  EXPECT_EQ(edge.Take(kFakeClockStart + 1s).due, kFakeClockStart);
  EXPECT_EQ(edge.LetGo(), 0);
}

TEST(ScheduleTest, CountEndsAfterThatManyAttempts) {
  Schedule schedule(ScheduleLimits{.count = 3}, kFakeClockStart);
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(schedule.Take(kFakeClockStart).end);
  EXPECT_TRUE(schedule.Take(kFakeClockStart).end);
  // A slot taken but not started does not count.
  Schedule stopped(ScheduleLimits{.count = 1}, kFakeClockStart);
  EXPECT_FALSE(stopped.Take(kFakeClockStart).end);
  stopped.Untake();
  EXPECT_EQ(stopped.Attempted(), 0);
  stopped.Stop();
  EXPECT_TRUE(stopped.Take(kFakeClockStart).end);
}

TEST(ScheduleTest, WorkersTakingAtOnceAttemptExactlyTheCount) {
  for (const ScheduleLimits& limits :
       {ScheduleLimits{.count = 20'000}, ScheduleLimits{.rate = 1e6, .count = 20'000}}) {
    Schedule schedule(limits, kFakeClockStart);
    std::atomic<int64_t> taken{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 8; ++t) {
      workers.emplace_back([&] {
        while (!schedule.Take(kFakeClockStart + 1ms).end) taken.fetch_add(1);
      });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(taken.load(), 20'000) << (limits.rate ? "paced" : "unpaced");
    EXPECT_EQ(schedule.Attempted(), 20'000);
  }
}

TEST(ScheduleTest, DurationEndsAtItsEndWhicheverLimitComesFirst) {
  Schedule unpaced(ScheduleLimits{.duration = 500ms}, kFakeClockStart);
  EXPECT_FALSE(unpaced.Take(kFakeClockStart + 499ms).end);
  EXPECT_TRUE(unpaced.Take(kFakeClockStart + 500ms).end);

  // With a rate: no slot due at or after the end is handed out, even when asked early.
  Schedule paced(ScheduleLimits{.rate = 10, .duration = 1s}, kFakeClockStart);
  int slots = 0;
  while (!paced.Take(kFakeClockStart).end) ++slots;
  EXPECT_EQ(slots, 10);

  // The count first.
  Schedule counted(ScheduleLimits{.rate = 10, .count = 4, .duration = 1s}, kFakeClockStart);
  slots = 0;
  while (!counted.Take(kFakeClockStart).end) ++slots;
  EXPECT_EQ(slots, 4);
}

TEST(ScheduleTest, TinyAndHugeRatesStayInRange) {
  Schedule slow(ScheduleLimits{.rate = 1e-300}, kFakeClockStart);
  EXPECT_EQ(slow.Take(kFakeClockStart).due, kFakeClockStart);
  EXPECT_GT(slow.Take(kFakeClockStart).due, kFakeClockStart + 50 * 24h * 365);
  EXPECT_FALSE(slow.Take(kFakeClockStart + 1000h).end) << "an unbounded run never ends";
  Schedule fast(ScheduleLimits{.rate = 1e300}, kFakeClockStart);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(fast.Take(kFakeClockStart).due, kFakeClockStart);
}

}  // namespace
}  // namespace client_robot::replay
