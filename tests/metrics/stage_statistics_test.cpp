// The figures of a run with stages: each stage's copies and rates, and the first second in
// which the database fell behind.
#include "metrics/stage_statistics.h"

#include <gtest/gtest.h>

#include <chrono>

namespace client_robot::metrics {
namespace {

using namespace std::chrono_literals;

// A copy due at `due`, started at once, inserted.
void Insert(StageStatistics& statistics, std::chrono::nanoseconds due, int copies = 1) {
  for (int i = 0; i < copies; ++i) statistics.RecordCopy(due, due, 1ms, true);
}

// 100 copies a second for 3 s: slot k due at k * 10 ms.
StageStatistics Steady() { return StageStatistics(LoadShape(0, {{0s, 100}, {3s, 100}})); }

TEST(StageStatisticsTest, TheBreakingPointIsTheFirstSecondShortOfItsSlotsOrWithSlotsLetGo) {
  struct Case {
    const char* name;
    int inserted[3];      // copies inserted in each second
    int64_t let_go_next;  // slots let go just before this slot, when above 0
    uint64_t let_go;
    std::optional<int64_t> second;  // the breaking point
  };
  const Case cases[] = {
      {"every slot inserted", {100, 100, 100}, 0, 0, std::nullopt},
      // 99 % of 100 is 99 whole copies: one missing is within the measure's grain.
      {"one short", {100, 99, 100}, 0, 0, std::nullopt},
      {"two short", {100, 98, 100}, 0, 0, 1},
      {"nothing in the last second", {100, 100, 0}, 0, 0, 2},
      // Slots 250 to 259, due in second 2, let go: inserted are counted as they came.
      {"slots let go", {100, 100, 100}, 260, 10, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StageStatistics statistics = Steady();
    for (int s = 0; s < 3; ++s) Insert(statistics, s * 1s + 5ms, c.inserted[s]);
    if (c.let_go > 0) statistics.RecordLetGo(c.let_go_next, c.let_go);
    const StagesSnapshot snapshot = statistics.Snapshot(3s + 2ms);
    EXPECT_TRUE(snapshot.complete);
    EXPECT_EQ(snapshot.seconds_checked, 3);
    if (!c.second) {
      EXPECT_FALSE(snapshot.breaking_point);
      continue;
    }
    ASSERT_TRUE(snapshot.breaking_point);
    EXPECT_EQ(snapshot.breaking_point->second, *c.second);
    EXPECT_EQ(snapshot.breaking_point->slots_due, 100u);
    EXPECT_EQ(snapshot.breaking_point->target_rate, 100);
    EXPECT_EQ(snapshot.breaking_point->let_go, c.let_go);
  }
  // Seconds the run has not wholly lasted are not judged yet.
  StageStatistics early = Steady();
  Insert(early, 5ms, 100);
  const StagesSnapshot snapshot = early.Snapshot(1500ms);
  EXPECT_EQ(snapshot.seconds_checked, 1);
  EXPECT_FALSE(snapshot.complete);
  EXPECT_FALSE(snapshot.breaking_point);
}

TEST(StageStatisticsTest, EachStageCountsTheCopiesDueInItAgainstItsTarget) {
  // 0 to 100/s over 2 s (100 slots), then 100/s for 1 s (100 slots).
  StageStatistics statistics(LoadShape(0, {{2s, 100}, {1s, 100}}));
  Insert(statistics, 1999ms, 99);
  statistics.RecordCopy(1500ms, 3s, 1500ms, false);  // due in stage 1, failed late
  Insert(statistics, 2s, 90);                        // due at the start of stage 2
  statistics.RecordLetGo(200, 10);                   // slots 190 to 199, due in stage 2
  const StagesSnapshot snapshot = statistics.Snapshot(2500ms);
  ASSERT_EQ(snapshot.stages.size(), 2u);
  const StageSnapshot& ramp = snapshot.stages[0];
  EXPECT_EQ(ramp.covered, 2s);
  EXPECT_DOUBLE_EQ(*ramp.TargetRate(), 50);
  EXPECT_DOUBLE_EQ(*ramp.AchievedRate(), 49.5);
  EXPECT_EQ(ramp.inserted, 99u);
  EXPECT_EQ(ramp.failed, 1u);
  EXPECT_EQ(ramp.let_go, 0u);
  // The failed copy's latency is none of the database's: the ramp's are the inserted ones'.
  EXPECT_EQ(ramp.latency_from_schedule.total, 99u);
  EXPECT_EQ(ramp.latency_from_schedule.max, 1ms);
  // Half of the hold was run: its target is over that half.
  const StageSnapshot& hold = snapshot.stages[1];
  EXPECT_EQ(hold.covered, 500ms);
  EXPECT_DOUBLE_EQ(*hold.TargetRate(), 100);
  EXPECT_DOUBLE_EQ(*hold.AchievedRate(), 180);
  EXPECT_EQ(hold.let_go, 10u);
  EXPECT_EQ(hold.latency_from_schedule.total, 90u);
}

}  // namespace
}  // namespace client_robot::metrics
