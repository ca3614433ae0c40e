// A progress interval's figures that compare: its target beside its achieved rate, its
// latency of inserted copies only, in the text line and the JSON record alike.
#include "metrics/progress_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "metrics/copy_record.h"
#include "metrics/progress_line.h"

namespace client_robot::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// A ramp from 0 to 400 copies a second over 4 s: 50 t² slots due by t, so 150 in the
// second from 1 s to 2 s, whose rate at its end is 200 a second.
TEST(ProgressJsonTest, IntervalTargetIsTheMeanOverItAndLatencyCountsInsertedCopies) {
  RunStatistics statistics(
      {"SMF/SZ_01"}, true, {}, Clock::time_point(),
      ScheduleFigures{.latency_from_schedule = true, .stages = LoadShape(0, {{seconds(4), 400}})});
  statistics.RecordCopyingStarted(Clock::time_point());
  const RunSnapshot before = statistics.Snapshot(Clock::time_point(seconds(1)));
  (void)statistics.TakeIntervalMax();
  // The run keeps up: every slot of the interval inserted on time, in 2 ms; besides, five
  // dials refused at once, which are no latency of the database.
  for (int i = 0; i < 150; ++i) {
    statistics.RecordCopy(Copy(0, i, milliseconds(2), CopyOutcome::Inserted(), microseconds(0)));
  }
  for (int i = 0; i < 5; ++i) {
    statistics.RecordCopy(
        Copy(0, 150 + i, microseconds(10), CopyOutcome::DialFailed(), microseconds(0)));
  }
  const RunSnapshot now = statistics.Snapshot(Clock::time_point(seconds(2)));
  ASSERT_EQ(now.target_rate, 200);  // the rate asked for at the end: not the interval's
  const RunStatistics::IntervalMax interval_max = statistics.TakeIntervalMax();

  const auto record = nlohmann::json::parse(FormatProgressRecord(now, before, interval_max));
  EXPECT_DOUBLE_EQ(record["target_rate"].get<double>(), 150) << record;
  EXPECT_DOUBLE_EQ(record["rate"].get<double>(), 150) << record;
  EXPECT_EQ(record["interval_failed"], 5) << record;
  EXPECT_DOUBLE_EQ(record["latency_seconds"]["p50"].get<double>(), 0.002) << record;
  EXPECT_DOUBLE_EQ(record["latency_seconds"]["max"].get<double>(), 0.002) << record;
  EXPECT_DOUBLE_EQ(record["latency_from_schedule_seconds"]["p50"].get<double>(), 0.002) << record;

  EXPECT_EQ(FormatProgressLine(now, before, interval_max),
            "progress: 2.0 s, 150.0 copies/s, 5 failed, latency p50 2.00 ms p99 2.00 ms max 2.00 "
            "ms, 0 connections, behind schedule p99 0.00 ms, from schedule p99 2.00 ms, target "
            "150.0 copies/s");
}

// An outage: every copy of the interval failed at once. The interval has no latency, and
// its target is still the slots due in it.
TEST(ProgressJsonTest, IntervalOfFailedCopiesOnlyHasNoLatency) {
  RunStatistics statistics({"SMF/SZ_01"}, true, {}, Clock::time_point(),
                           ScheduleFigures{.latency_from_schedule = true, .rate = 100});
  statistics.RecordCopyingStarted(Clock::time_point());
  const RunSnapshot before = statistics.Snapshot(Clock::time_point(seconds(1)));
  (void)statistics.TakeIntervalMax();
  statistics.RecordCopy(Copy(0, 1, microseconds(140), CopyOutcome::DialFailed(), microseconds(0)));
  statistics.RecordCopy(Copy(0, 2, microseconds(140), CopyOutcome::DialFailed(), microseconds(0)));
  const RunSnapshot now = statistics.Snapshot(Clock::time_point(seconds(2)));
  const RunStatistics::IntervalMax interval_max = statistics.TakeIntervalMax();
  const auto record = nlohmann::json::parse(FormatProgressRecord(now, before, interval_max));
  EXPECT_TRUE(record["latency_seconds"]["p50"].is_null()) << record;
  EXPECT_TRUE(record["latency_from_schedule_seconds"]["p99"].is_null()) << record;
  EXPECT_DOUBLE_EQ(record["target_rate"].get<double>(), 100) << record;
  EXPECT_EQ(record["interval_failed"], 2) << record;
  EXPECT_EQ(FormatProgressLine(now, before, interval_max),
            "progress: 2.0 s, 0.0 copies/s, 2 failed, latency p50 - p99 - max -, 0 "
            "connections, behind schedule p99 0.00 ms, from schedule p99 -");
}

}  // namespace
}  // namespace client_robot::metrics
