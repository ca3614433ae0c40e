// The run second by second: every copy and let-go slot in the entry of its time, entries
// that add up to the run's totals, and longer entries, never more than 3,600, for a run
// longer than an hour.
#include "metrics/second_series.h"

#include <gtest/gtest.h>

namespace client_robot::metrics {
namespace {

using namespace std::chrono_literals;

template <class Figure>
uint64_t SumOf(const std::vector<SeriesEntry>& entries, Figure figure) {
  uint64_t sum = 0;
  for (const SeriesEntry& entry : entries) sum += figure(entry);
  return sum;
}

TEST(SecondSeriesTest, EachSecondHoldsWhatEndedOrWasDueInIt) {
  // 100 a second, at most 230 slots: slot k due at k * 10 ms.
  SecondSeries series(SlotTimes{.rate = 100, .count = 230});
  for (int i = 0; i < 95; ++i) series.RecordCopy(5ms + i * 10ms, 2ms, true, false, 3ms);
  series.RecordCopy(990ms, 40us, false, false, std::nullopt);  // a refused dial: no latency
  series.RecordCopy(1s + 10ms, 30ms, true, false, 800ms);      // late, ending in second 1
  series.RecordCopy(1s + 20ms, 1ms, false, true, std::nullopt);
  series.RecordLetGo(200, 100);  // slots 100 to 199: all due in second 1
  series.RecordLetGo(210, 5);    // 205 to 209, due in second 2
  const std::vector<SeriesEntry> entries = series.Snapshot(2500ms);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[2].start, 2s);
  EXPECT_EQ(entries[2].length, 500ms);  // the last entry ends with the time copied
  EXPECT_EQ(entries[0].slots_due, 100u);
  EXPECT_EQ(entries[1].slots_due, 100u);
  EXPECT_EQ(entries[2].slots_due, 30u);  // the count ends the slots at 230
  EXPECT_DOUBLE_EQ(*entries[2].TargetRate(), 60);
  EXPECT_EQ(entries[0].inserted, 95u);
  EXPECT_EQ(entries[0].failed, 1u);
  EXPECT_EQ(entries[0].latency.total, 95u);  // inserted copies only
  EXPECT_EQ(entries[0].latency.max, 2ms);
  EXPECT_EQ(entries[0].latency_from_schedule.max, 3ms);
  EXPECT_EQ(entries[1].inserted, 1u);
  EXPECT_EQ(entries[1].failed, 1u);
  EXPECT_EQ(entries[1].in_doubt, 1u);
  // The middle of its coarse bucket, within 9 % of it.
  EXPECT_NEAR(
      std::chrono::duration<double>(*entries[1].latency_from_schedule.Percentile(0.99)).count(),
      0.8, 0.8 * 0.09);
  EXPECT_EQ(entries[1].let_go, 100u);
  EXPECT_EQ(entries[2].let_go, 5u);
  EXPECT_EQ(SumOf(entries, [](const SeriesEntry& e) { return *e.slots_due; }),
            static_cast<uint64_t>(SlotTimes{.rate = 100, .count = 230}.DueBy(2500ms)));
}

// A slot let go at a stage's bound is counted in the second it was due in, as the stages
// place it.
TEST(SecondSeriesTest, LetGoSlotsOfARampAreSplitByTheirDueSeconds) {
  // 0 to 200 a second over 2 s: 50 slots due in the first second, 150 in the second.
  SecondSeries series(SlotTimes{.stages = LoadShape(0, {{2s, 200}})});
  series.RecordLetGo(200, 200);
  const std::vector<SeriesEntry> entries = series.Snapshot(2s);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].let_go, entries[0].slots_due);
  EXPECT_EQ(entries[1].let_go, entries[1].slots_due);
  EXPECT_EQ(*entries[0].slots_due + *entries[1].slots_due, 200u);
  EXPECT_NEAR(static_cast<double>(*entries[0].slots_due), 50, 1);
}

// Past an hour the entries are 2, 4, 8 ... s long, never more than 3,600, and still hold
// every copy; the memory is laid out when the series is made.
TEST(SecondSeriesTest, LongerRunsGetLongerEntriesThatStillAddUp) {
  struct Case {
    std::chrono::nanoseconds copying;
    std::chrono::nanoseconds length;
    size_t entries;
  };
  const Case cases[] = {
      {3600s, 1s, 3600},
      {3600s + 1ms, 2s, 1801},
      {7300s, 4s, 1825},
      {100h, 128s, 2813},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.copying.count());
    SecondSeries series(SlotTimes{.rate = 10});
    const std::chrono::nanoseconds times[] = {0s, 10s, 3599s, 3601s, c.copying - 1ns};
    for (const auto at : times) {
      if (at < c.copying) series.RecordCopy(at, 1ms, true, false, 1ms);
    }
    const std::vector<SeriesEntry> entries = series.Snapshot(c.copying);
    ASSERT_EQ(entries.size(), c.entries);
    EXPECT_EQ(entries.front().length, c.length);
    EXPECT_EQ(entries.back().start + entries.back().length, c.copying);
    uint64_t recorded = 0, in_last = 0;
    for (const auto at : times) {
      recorded += at < c.copying ? 1 : 0;
      in_last += at < c.copying && at >= entries.back().start ? 1 : 0;
    }
    EXPECT_EQ(SumOf(entries, [](const SeriesEntry& e) { return e.inserted; }), recorded);
    EXPECT_EQ(entries.back().inserted, in_last);
    EXPECT_EQ(entries[10 / (c.length / 1s)].inserted, c.length > 10s ? 2u : 1u);  // 0 s, 10 s
    EXPECT_EQ(SumOf(entries, [](const SeriesEntry& e) { return *e.slots_due; }),
              static_cast<uint64_t>(SlotTimes{.rate = 10}.DueBy(c.copying)));
  }
}

}  // namespace
}  // namespace client_robot::metrics
