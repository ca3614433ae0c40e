// Where a run stopped keeping up, judged over stretches of its series: a stall it made up
// for is no breaking point; a run that fell behind for good has one where it began to.
#include "report/kept_up.h"

#include <gtest/gtest.h>

namespace client_robot::report {
namespace {

using namespace ::client_robot::metrics;  // the figures summed up

using namespace std::chrono_literals;

// One-second entries with these slots due and copies inserted; every copy 2 ms from
// schedule, but in the seconds listed in `late`, where they took 900 ms.
std::vector<SeriesEntry> Series(const std::vector<std::pair<uint64_t, uint64_t>>& due_inserted,
                                const std::vector<size_t>& late = {}) {
  std::vector<SeriesEntry> entries;
  for (size_t i = 0; i < due_inserted.size(); ++i) {
    SeriesEntry& entry = entries.emplace_back();
    entry.start = static_cast<int64_t>(i) * 1s;
    entry.length = 1s;
    entry.slots_due = due_inserted[i].first;
    entry.inserted = due_inserted[i].second;
    const bool slow = std::ranges::find(late, i) != late.end();
    const size_t bucket = LatencyBucketOf(slow ? 900'000'000 : 2'000'000) >> kCoarseLatencyShift;
    entry.latency_from_schedule.counts[bucket] = entry.inserted;
    entry.latency_from_schedule.total = entry.inserted;
    entry.latency_from_schedule.max = slow ? 900ms : 2ms;
  }
  return entries;
}

TEST(KeptUpTest, StretchesDecideTheHighestRateKeptUpAndTheBreakingPoint) {
  struct Case {
    std::string name;
    std::vector<std::pair<uint64_t, uint64_t>> seconds;
    std::vector<size_t> late;
    std::optional<double> highest;  // its target rate
    std::optional<std::chrono::nanoseconds> breaking_point;
  };
  const std::vector<std::pair<uint64_t, uint64_t>> steady(12, {100, 100});
  std::vector<std::pair<uint64_t, uint64_t>> blip = steady;
  blip[3] = {100, 20};  // a stall: the next second makes it up
  blip[4] = {100, 180};
  std::vector<std::pair<uint64_t, uint64_t>> ramp;
  for (uint64_t s = 0; s < 12; ++s)
    ramp.push_back({100 * (s + 1), std::min<uint64_t>(100 * (s + 1), 600)});
  const Case cases[] = {
      {"kept up throughout", steady, {}, 100, std::nullopt},
      {"a blip made up for", blip, {}, 100, std::nullopt},
      // 600 a second at most: the stretch [1, 6) kept up (2000 of 2000), [2, 7) did not, nor
      // any later: from second 6 on, 700 a second and more were due.
      {"a ramp past capacity", ramp, {}, 400, 6s},
      // Every copy inserted, but late: no stretch of the late seconds kept up.
      {"late from second 6", steady, {6, 7, 8, 9, 10, 11}, 100, 6s},
      {"never kept up",
       std::vector<std::pair<uint64_t, uint64_t>>(6, {100, 50}),
       {},
       std::nullopt,
       0s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto judged = JudgeKeptUp(Series(c.seconds, c.late));
    ASSERT_TRUE(judged);
    ASSERT_EQ(judged->highest_rate_kept_up.has_value(), c.highest.has_value());
    if (c.highest) {
      EXPECT_DOUBLE_EQ(judged->highest_rate_kept_up->target_rate, *c.highest);
      EXPECT_EQ(judged->highest_rate_kept_up->length, kKeptUpStretch);
    }
    ASSERT_EQ(judged->breaking_point.has_value(), c.breaking_point.has_value());
    if (c.breaking_point) {
      EXPECT_EQ(judged->breaking_point->start, *c.breaking_point);
    }
  }
}

// A run shorter than a stretch is judged whole; a run without slots is not judged.
TEST(KeptUpTest, ShortRunsAreOneStretchAndUnpacedOnesNone) {
  const auto short_run = JudgeKeptUp(Series({{100, 100}, {100, 99}}));
  ASSERT_TRUE(short_run);
  EXPECT_EQ(short_run->highest_rate_kept_up->length, 2s);
  EXPECT_FALSE(short_run->breaking_point);
  std::vector<SeriesEntry> unpaced = Series({{0, 100}});
  unpaced[0].slots_due.reset();
  EXPECT_FALSE(JudgeKeptUp(unpaced));
  EXPECT_FALSE(JudgeKeptUp({}));
}

}  // namespace
}  // namespace client_robot::report
