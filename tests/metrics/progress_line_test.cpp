// The progress line, as a person and a script read it.
#include "metrics/progress_line.h"

#include <gtest/gtest.h>

#include "metrics/copy_record.h"

namespace client_robot::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

TEST(ProgressLineTest, ProgressLineShowsTheIntervalOnly) {
  RunStatistics statistics({"SMF/SZ_01"}, false, {}, Clock::time_point());
  statistics.RecordConnectionOpened();
  // Before the interval: slow copies that must not show in it.
  for (int i = 0; i < 50; ++i) {
    statistics.RecordCopy(Copy(0, i, std::chrono::milliseconds(9)));
  }
  statistics.TakeIntervalMax();
  const RunSnapshot before = statistics.Snapshot(Clock::time_point(seconds(10)));
  // The interval: 2000 copies of 400 us, 20 of 900 us, one of 3.1 ms, one failed.
  for (int i = 0; i < 2000; ++i) statistics.RecordCopy(Copy(0, 0, microseconds(400)));
  for (int i = 0; i < 20; ++i) statistics.RecordCopy(Copy(0, 0, microseconds(900)));
  statistics.RecordCopy(Copy(0, 0, microseconds(3100)));
  statistics.RecordCopy(Copy(0, 0, microseconds(400), CopyOutcome::ServerError(1213)));
  const RunSnapshot now = statistics.Snapshot(Clock::time_point(seconds(20)));
  EXPECT_EQ(FormatProgressLine(now, before, statistics.TakeIntervalMax()),
            "progress: 20.0 s, 202.1 copies/s, 1 failed, latency p50 0.40 ms p99 0.89 ms max "
            "3.10 ms, 1 connection");
  // An interval without copies shows no latency.
  const RunSnapshot later = statistics.Snapshot(Clock::time_point(seconds(21)));
  statistics.RecordConnectionOpened();
  EXPECT_EQ(FormatProgressLine(statistics.Snapshot(Clock::time_point(seconds(21))), later,
                               statistics.TakeIntervalMax()),
            "progress: 21.0 s, 0.0 copies/s, 0 failed, latency p50 - p99 - max -, 2 connections");
}

TEST(ProgressLineTest, PacedProgressLineAddsTheDelayBehindSchedule) {
  RunStatistics statistics({"SMF/SZ_01"}, true, {}, Clock::time_point());
  const RunSnapshot before = statistics.Snapshot(Clock::time_point(seconds(1)));
  for (int i = 0; i < 100; ++i) {
    statistics.RecordCopy(
        Copy(0, 0, microseconds(500), CopyOutcome::Inserted(), microseconds(i < 98 ? 20 : 2000)));
  }
  EXPECT_EQ(FormatProgressLine(statistics.Snapshot(Clock::time_point(seconds(2))), before,
                               statistics.TakeIntervalMax()),
            "progress: 2.0 s, 100.0 copies/s, 0 failed, latency p50 0.50 ms p99 0.50 ms max 0.50 "
            "ms, 0 connections, behind schedule p99 2.00 ms");
}

// 3.75 ms lies in the lower half of its bucket (3.736 to 3.801 ms), whose middle is 3.77 ms.
// The run's largest duration, from before the interval, must not be what clamps the
// interval's percentiles: its own largest does.
TEST(ProgressLineTest, ProgressPercentilesNeverExceedTheIntervalsLargest) {
  RunStatistics statistics({"SMF/SZ_01"}, true, {}, Clock::time_point());
  statistics.RecordCopy(
      Copy(0, 0, microseconds(9000), CopyOutcome::Inserted(), microseconds(9000)));
  statistics.TakeIntervalMax();
  const RunSnapshot before = statistics.Snapshot(Clock::time_point(seconds(1)));
  for (int i = 0; i < 100; ++i) {
    statistics.RecordCopy(
        Copy(0, 0, microseconds(3750), CopyOutcome::Inserted(), microseconds(3750)));
  }
  EXPECT_EQ(FormatProgressLine(statistics.Snapshot(Clock::time_point(seconds(2))), before,
                               statistics.TakeIntervalMax()),
            "progress: 2.0 s, 100.0 copies/s, 0 failed, latency p50 3.75 ms p99 3.75 ms max 3.75 "
            "ms, 0 connections, behind schedule p99 3.75 ms");
}

}  // namespace
}  // namespace client_robot::metrics
