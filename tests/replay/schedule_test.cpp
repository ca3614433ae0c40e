#include "replay/schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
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

// Stages: slot k is due when the rate's integral since the start reaches k.
LoadShape Shape(double start_rate, std::vector<RateStage> stages) {
  return LoadShape(start_rate, std::move(stages));
}

// Every slot's due time from the start, taken early, until the schedule ends.
std::vector<std::chrono::nanoseconds> AllDues(ScheduleLimits limits) {
  Schedule schedule(limits, kFakeClockStart);
  std::vector<std::chrono::nanoseconds> dues;
  for (Schedule::Slot slot = schedule.Take(kFakeClockStart); !slot.end;
       slot = schedule.Take(kFakeClockStart)) {
    EXPECT_EQ(slot.number, static_cast<int64_t>(dues.size()));
    dues.push_back(slot.due - kFakeClockStart);
  }
  return dues;
}

TEST(ScheduleTest, StagesRampStepAndHoldByTheIntegralOfTheRate) {
  struct Case {
    const char* name;
    LoadShape shape;
    size_t slots;                                                   // handed out before the end
    std::vector<std::pair<size_t, std::chrono::nanoseconds>> dues;  // slot, due time
  };
  const Case cases[] = {
      // 0 to 100/s over 10 s: the integral is 5 t^2, so slot k is due at sqrt(k / 5) s.
      {"ramp up",
       Shape(0, {{10s, 100}}),
       500,
       {{0, 0s}, {1, 447'213'595ns}, {5, 1s}, {20, 2s}, {45, 3s}, {125, 5s}, {405, 9s}}},
      // Then a hold: 100/s from 10 s on.
      {"ramp and hold",
       Shape(0, {{10s, 100}, {5s, 100}}),
       1000,
       {{499, 9'989'994'995ns}, {500, 10s}, {600, 11s}, {999, 14'990ms}}},
      // From 100/s down to 0: the integral is 100 t - 5 t^2.
      {"ramp down",
       Shape(100, {{10s, 0}}),
       500,
       {{0, 0s}, {180, 2s}, {320, 4s}, {420, 6s}, {480, 8s}, {495, 9s}}},
      // From -rate 10: a step to 100/s for 2 s, then a step down to 20/s for 1 s.
      {"steps",
       Shape(10, {{0s, 100}, {2s, 100}, {0s, 20}, {1s, 20}}),
       220,
       {{0, 0s}, {1, 10ms}, {199, 1990ms}, {200, 2s}, {201, 2050ms}, {219, 2950ms}}},
      // Nothing is due while the rate is 0: the first slot waits for the rate to rise.
      {"held at 0 first",
       Shape(0, {{5s, 0}, {0s, 0}, {1s, 10}}),
       5,
       {{0, 5s}, {4, 5'894'427'191ns}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dues = AllDues(ScheduleLimits{.rate = 7, .stages = c.shape});
    ASSERT_EQ(dues.size(), c.slots);
    for (const auto& [slot, due] : c.dues) EXPECT_EQ(dues[slot], due) << "slot " << slot;
    EXPECT_TRUE(std::ranges::is_sorted(dues));
    // The shape counts the slots before a moment exactly as they are handed out.
    for (const auto at : {0s, 1s, 2s, 5s, 9s, 10s, 15s}) {
      const auto before = std::ranges::count_if(dues, [&](auto due) { return due < at; });
      EXPECT_EQ(c.shape.SlotsDueBefore(at), before) << "before " << at.count() << " s";
    }
  }
}

TEST(ScheduleTest, StagesEndAtTheLastStageOrAtTheCountOrDurationBefore) {
  const LoadShape ramp = Shape(0, {{10s, 100}});
  Schedule schedule(ScheduleLimits{.stages = ramp}, kFakeClockStart);
  EXPECT_EQ(schedule.End(), kFakeClockStart + 10s);
  // A duration beyond the stages does not make the run longer.
  EXPECT_EQ(AllDues(ScheduleLimits{.duration = 1h, .stages = ramp}).size(), 500u);
  // Slots due before 2 s: sqrt(k / 5) < 2 for k below 20.
  EXPECT_EQ(AllDues(ScheduleLimits{.duration = 2s, .stages = ramp}).size(), 20u);
  EXPECT_EQ(AllDues(ScheduleLimits{.count = 7, .stages = ramp}).size(), 7u);
  // Asked more than a second after the end: the slots left are let go.
  Schedule late(ScheduleLimits{.stages = ramp}, kFakeClockStart);
  EXPECT_FALSE(late.Take(kFakeClockStart).end);
  EXPECT_TRUE(late.Take(kFakeClockStart + 11001ms).end);
}

TEST(ScheduleTest, StagedSlotsMoreThanASecondLateAreLetGo) {
  Schedule schedule(ScheduleLimits{.stages = Shape(0, {{10s, 100}})}, kFakeClockStart);
  EXPECT_EQ(schedule.Take(kFakeClockStart).due, kFakeClockStart);
  // At 5 s, slots due before 4 s are more than a second late: 1 to 79 (80 is due at 4 s).
  const auto slot = schedule.Take(kFakeClockStart + 5s);
  EXPECT_EQ(slot.due, kFakeClockStart + 4s);
  EXPECT_EQ(slot.let_go, 79);
  EXPECT_EQ(slot.number, 80);
  EXPECT_EQ(schedule.LetGo(), 79);
  EXPECT_EQ(schedule.Take(kFakeClockStart + 5s).number, 81);
  // Asked long after the end: the slots left are let go, and the run is over.
  const auto last = schedule.Take(kFakeClockStart + 30s);
  EXPECT_TRUE(last.end);
  EXPECT_EQ(last.let_go, 500 - 82);
  EXPECT_EQ(schedule.Attempted(), 3);
}

}  // namespace
}  // namespace client_robot::replay
