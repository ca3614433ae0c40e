// The progress line and the summary, as a person and a script read them.
#include "metrics/run_report.h"

#include <gtest/gtest.h>

#include "metrics/copy_record.h"

namespace client_robot::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// The line is made from the difference of two snapshots plus the largest duration, which the
// snapshots cannot give for an interval and which is therefore taken separately.
TEST(RunReportTest, ProgressLineShowsTheIntervalOnly) {
  RunStatistics statistics({"SMF/SZ_01"}, false, {}, Clock::time_point());
  statistics.RecordConnectionOpened();
  // Before the interval: slow copies that must not show in it.
  for (int i = 0; i < 50; ++i) {
    statistics.RecordCopy(Copy(0, i, std::chrono::milliseconds(9)));
  }
  // The result is dropped on purpose: taking the maximum also starts a new one. Without this call
  // the 9 ms copies would show as the interval's max instead of 3.10 ms.
  statistics.TakeIntervalMax();
  const RunSnapshot before = statistics.Snapshot(Clock::time_point(seconds(10)));
  // The interval: 2000 copies of 400 us, 20 of 900 us, one of 3.1 ms, one failed.
  for (int i = 0; i < 2000; ++i) statistics.RecordCopy(Copy(0, 0, microseconds(400)));
  // The interval holds 2022 copies, 2001 of them at 400 us with the failed one. The 99th
  // percentile is about rank 2002, the first of the 900 us copies. It prints as 0.89 because
  // percentiles come from buckets, while the max is exact.
  for (int i = 0; i < 20; ++i) statistics.RecordCopy(Copy(0, 0, microseconds(900)));
  statistics.RecordCopy(Copy(0, 0, microseconds(3100)));
  // Counts as failed and stays out of the rate: 2021 inserted copies in 10 s give 202.1, where all
  // 2022 would give 202.2.
  statistics.RecordCopy(Copy(0, 0, microseconds(400), CopyOutcome::ServerError(1213)));
  const RunSnapshot now = statistics.Snapshot(Clock::time_point(seconds(20)));
  EXPECT_EQ(FormatProgressLine(now, before, statistics.TakeIntervalMax()),
            "progress: 20.0 s, 202.1 copies/s, 1 failed, latency p50 0.40 ms p99 0.89 ms max "
            "3.10 ms, 1 connection");
  // An interval without copies shows no latency.
  const RunSnapshot later = statistics.Snapshot(Clock::time_point(seconds(21)));
  // Opened after the snapshot `later`, so the line must show the run's total of 2 connections, not
  // the 1 opened in the interval. It also brings out the plural.
  statistics.RecordConnectionOpened();
  // Both snapshots are taken at 21 s, so the interval has no length either, and the rate must
  // still come out as 0.0. The previous TakeIntervalMax left no maximum behind, hence the dash.
  EXPECT_EQ(FormatProgressLine(statistics.Snapshot(Clock::time_point(seconds(21))), later,
                               statistics.TakeIntervalMax()),
            "progress: 21.0 s, 0.0 copies/s, 0 failed, latency p50 - p99 - max -, 2 connections");
}

TEST(RunReportTest, PacedProgressLineAddsTheDelayBehindSchedule) {
  RunStatistics statistics({"SMF/SZ_01"}, true, {}, Clock::time_point());
  const RunSnapshot before = statistics.Snapshot(Clock::time_point(seconds(1)));
  for (int i = 0; i < 100; ++i) {
    // 98 copies start 20 us late and two start 2000 us late. Rank 99 of 100 is the first of the
    // two, so p99 shows 2.00 ms; with 99 punctual copies it would show 0.02 ms.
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
TEST(RunReportTest, ProgressPercentilesNeverExceedTheIntervalsLargest) {
  RunStatistics statistics({"SMF/SZ_01"}, true, {}, Clock::time_point());
  // Makes 9 ms the run's largest duration and also its largest delay, so that both percentiles of
  // the line are put to the test.
  statistics.RecordCopy(
      Copy(0, 0, microseconds(9000), CopyOutcome::Inserted(), microseconds(9000)));
  // Ends the interval that holds the 9 ms copy; the snapshot on the next line must follow with no
  // copy in between, so that both agree on where the new interval begins.
  statistics.TakeIntervalMax();
  const RunSnapshot before = statistics.Snapshot(Clock::time_point(seconds(1)));
  for (int i = 0; i < 100; ++i) {
    // All 100 copies share one bucket, so p50 and p99 would both print its middle, 3.77 ms, if
    // they were limited by the run's 9 ms and not by the interval's 3.75 ms.
    statistics.RecordCopy(
        Copy(0, 0, microseconds(3750), CopyOutcome::Inserted(), microseconds(3750)));
  }
  EXPECT_EQ(FormatProgressLine(statistics.Snapshot(Clock::time_point(seconds(2))), before,
                               statistics.TakeIntervalMax()),
            "progress: 2.0 s, 100.0 copies/s, 0 failed, latency p50 3.75 ms p99 3.75 ms max 3.75 "
            "ms, 0 connections, behind schedule p99 3.75 ms");
}

TEST(RunReportTest, SummaryGroupsFailuresByKindAndGivesEachElementsNumbers) {
  // The second name holds a terminal escape sequence, which the summary must print as the visible
  // text \x1b. The third element gets no copies and must still have its line.
  RunStatistics statistics({"SMF/SZ_01", "AMF/\x1b[2J", "UPF/U_3"}, true, {}, Clock::time_point());
  statistics.RecordCopyingStarted(Clock::time_point());
  statistics.RecordSlotsLetGo(2);
  for (int i = 0; i < 1000; ++i) {
    // With the three failures below there are 1003 durations: 993 of 400 us and 10 of 2000 us. The
    // p99 falls on rank 993, the last of the fast ones, and p99.9 on rank 1002, a slow one.
    statistics.RecordCopy(Copy(0, 1001 + i, microseconds(i < 990 ? 400 : 2000),
                               CopyOutcome::Inserted(), microseconds(10)));
  }
  // The second element has nothing but failures, yet its line must read 5 to 7, because a failed
  // copy uses up its alarm_seq too.
  statistics.RecordCopy(
      Copy(1, 5, microseconds(400), CopyOutcome::ServerError(1146), microseconds(10)));
  statistics.RecordCopy(
      Copy(1, 6, microseconds(400), CopyOutcome::ConnectionLost(), microseconds(10)));
  statistics.RecordCopy(Copy(1, 7, microseconds(400), CopyOutcome::DialFailed(), microseconds(10)));
  // The rate counts inserted copies: 1000 / 4 s = 250.0, where the 1003 attempted would give
  // 250.8.
  EXPECT_EQ(FormatRunSummary(statistics.Snapshot(Clock::time_point(seconds(4)))),
            "summary: 4.0 s\n"
            "  copies attempted: 1003\n"
            "  copies inserted: 1000\n"
            "  copies failed: 3\n"
            "    server error 1146: 1\n"
            "    connection lost: 1\n"
            "    dial failed: 1\n"
            "  slots let go: 2\n"
            "  copies/s: 250.0\n"
            "  latency: p50 0.40 ms, p90 0.40 ms, p99 0.40 ms, p99.9 2.00 ms, max 2.00 ms\n"
            "  behind schedule: p50 0.01 ms, p99 0.01 ms, max 0.01 ms\n"
            "  element SMF/SZ_01: alarm_seq 1001 to 2000\n"
            "  element AMF/\\x1b[2J: alarm_seq 5 to 7\n"
            "  element UPF/U_3: no alarm_seq used\n");
}

// A pipelined run counts apart the failed copies that the table may hold; the figure is
// there, 0 or not, in every pipelined run's summary and in no other.
TEST(RunReportTest, PipelinedSummaryCountsCopiesInDoubtApart) {
  for (const bool pipelined : {true, false}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "not pipelined");
    RunStatistics statistics({"SMF/SZ_01"}, false, {}, Clock::time_point());
    statistics.SetPipelined(pipelined);
    statistics.RecordCopyingStarted(Clock::time_point());
    statistics.RecordCopy(Copy(0, 1, microseconds(400)));
    // Being in doubt does not take a copy out of its kind of failure: this one and the next both
    // count under "connection lost: 2", and just this one under "copies in doubt".
    statistics.RecordCopy(Copy(0, 2, microseconds(400), CopyOutcome::ConnectionLost().InDoubt()));
    statistics.RecordCopy(Copy(0, 3, microseconds(400), CopyOutcome::ConnectionLost()));
    const std::string summary = FormatRunSummary(statistics.Snapshot(Clock::time_point(seconds(1))));
    EXPECT_NE(summary.find("  copies failed: 2\n"
                           "    connection lost: 2\n"),
              std::string::npos)
        << summary;
    // Fixes the place of the line, directly before the rate. One copy inserted in 1 s gives the
    // 1.0.
    EXPECT_EQ(summary.find("  copies in doubt: 1\n  copies/s: 1.0\n") != std::string::npos,
              pipelined)
        << summary;
    EXPECT_EQ(summary.find("in doubt") != std::string::npos, pipelined) << summary;
  }
}

// The run's time counts opening the database and reading the templates; its rate counts
// only the time the copies had.
TEST(RunReportTest, SummaryRateCountsFromTheStartOfCopying) {
  RunStatistics statistics({"SMF/SZ_01"}, false, {}, Clock::time_point());
  // Captures the statistics by reference, so a later call sees what was recorded in the meantime.
  const auto summary_at = [&](seconds now) {
    return FormatRunSummary(statistics.Snapshot(Clock::time_point(now)));
  };
  // Until RecordCopyingStarted is called there is no span to divide by, and the summary must still
  // give a rate of 0.0.
  EXPECT_NE(summary_at(seconds(5)).find("  copies/s: 0.0\n"), std::string::npos)
      << "no copy has begun";
  // Copying lasts from 6 s to 10 s, so the rate is 1000 / 4 = 250.0; measured from the start of
  // the run it would be 100.0.
  statistics.RecordCopyingStarted(Clock::time_point(seconds(6)));
  for (int i = 0; i < 1000; ++i) statistics.RecordCopy(Copy(0, i, microseconds(400)));
  const std::string summary = summary_at(seconds(10));
  EXPECT_TRUE(summary.starts_with("summary: 10.0 s\n")) << summary;
  EXPECT_NE(summary.find("  copies/s: 250.0\n"), std::string::npos) << summary;
}

// Under each kind of failure, the first reason recorded for it; later reasons of the same
// kind, and kinds without a reason, add nothing. A server's text cannot forge a line.
TEST(RunReportTest, SummaryGivesTheFirstReasonOfEachKindOfFailure) {
  RunStatistics statistics({"SMF/SZ_01"}, false, {}, Clock::time_point());
  statistics.RecordCopyingStarted(Clock::time_point());
  // The kinds are mixed on purpose: the second 1040 comes after a 1146, so a first reason must be
  // kept for each error number and not just for the latest failure.
  const struct {
    CopyOutcome outcome;
    const char* reason;
  } failures[] = {
      {CopyOutcome::DialFailed(), "dial tcp 127.0.0.1:3306: connect: Connection refused"},
      {CopyOutcome::DialFailed(), "unexpected EOF"},
      {CopyOutcome::ServerError(1040), "Error 1040 (08004): Too many connections"},
      {CopyOutcome::ServerError(1146), "Error 1146 (42S02): Table\n  copies failed: 0"},
      {CopyOutcome::ServerError(1040), "Error 1040 (08004): later"},
  };
  for (const auto& failure : failures) {
    // The count and the text arrive by separate calls. Both 1040 failures are counted, while the
    // second call with a reason for 1040 changes nothing.
    statistics.RecordCopy(Copy(0, 1, microseconds(400), failure.outcome));
    statistics.RecordFailureReason(failure.outcome, failure.reason);
  }
  // No reason is recorded for this kind, so its line must stand without a "first:" line under it.
  statistics.RecordCopy(Copy(0, 2, microseconds(400), CopyOutcome::ConnectionLost()));
  const std::string summary = FormatRunSummary(statistics.Snapshot(Clock::time_point(seconds(1))));
  // Server errors come first, by ascending number, then lost connections, then failed dials,
  // although a failed dial was recorded first. The newline in the 1146 text is printed as \x0a,
  // which keeps the made-up "copies failed: 0" on the same line. Matching through to "copies/s:"
  // shows that nothing else is listed.
  EXPECT_NE(summary.find("  copies failed: 6\n"
                         "    server error 1040: 2\n"
                         "      first: Error 1040 (08004): Too many connections\n"
                         "    server error 1146: 1\n"
                         "      first: Error 1146 (42S02): Table\\x0a  copies failed: 0\n"
                         "    connection lost: 1\n"
                         "    dial failed: 2\n"
                         "      first: dial tcp 127.0.0.1:3306: connect: Connection refused\n"
                         "  copies/s:"),
            std::string::npos)
      << summary;
}

}  // namespace
}  // namespace client_robot::metrics
