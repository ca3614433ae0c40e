// The summary at the end of a run, as a person and a script read it.
#include "report/run_summary.h"

#include <gtest/gtest.h>

#include "metrics/copy_record.h"

namespace client_robot::report {
namespace {

using namespace ::client_robot::metrics;  // the figures summed up

using std::chrono::microseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Compares the whole text of one summary, so a change of wording, order, spacing or rounding
// anywhere in it shows here. A copy names its element by position in the list given to the
// constructor; nothing is recorded for position 2, which must still get its line.
TEST(RunSummaryTest, SummaryGroupsFailuresByKindAndGivesEachElementsNumbers) {
  // The second name holds a raw escape byte. The summary must print it as the four characters
  // \x1b, or a terminal would act on the control sequence.
  RunStatistics statistics({"SMF/SZ_01", "AMF/\x1b[2J", "UPF/U_3"}, true, {}, Clock::time_point());
  statistics.RecordCopyingStarted(Clock::time_point());
  statistics.RecordSlotsLetGo(2);
  // 990 copies take 400 us and 10 take 2000 us, so the 99th percentile still falls among the fast
  // ones (0.40 ms) and the 99.9th among the slow (2.00 ms). The numbers run from 1001 to 1001 +
  // 999 = 2000.
  for (int i = 0; i < 1000; ++i) {
    statistics.RecordCopy(Copy(0, 1001 + i, microseconds(i < 990 ? 400 : 2000),
                               CopyOutcome::Inserted(), microseconds(10)));
  }
  // The three copies of element 1 all fail, yet its line must read 5 to 7: a failed copy has used
  // its alarm_seq as well.
  statistics.RecordCopy(
      Copy(1, 5, microseconds(400), CopyOutcome::ServerError(1146), microseconds(10)));
  statistics.RecordCopy(
      Copy(1, 6, microseconds(400), CopyOutcome::ConnectionLost(), microseconds(10)));
  statistics.RecordCopy(Copy(1, 7, microseconds(400), CopyOutcome::DialFailed(), microseconds(10)));
  // The rate counts inserted copies only: 1000 / 4 s = 250.0, where the 1003 attempted would give
  // 250.75.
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
TEST(RunSummaryTest, PipelinedSummaryCountsCopiesInDoubtApart) {
  for (const bool pipelined : {true, false}) {
    SCOPED_TRACE(pipelined ? "pipelined" : "not pipelined");
    RunStatistics statistics({"SMF/SZ_01"}, false, {}, Clock::time_point());
    statistics.SetPipelined(pipelined);
    statistics.RecordCopyingStarted(Clock::time_point());
    statistics.RecordCopy(Copy(0, 1, microseconds(400)));
    // In doubt is a mark on an outcome, not a kind of failure of its own: this copy and the next
    // must be counted together as two lost connections.
    statistics.RecordCopy(Copy(0, 2, microseconds(400), CopyOutcome::ConnectionLost().InDoubt()));
    statistics.RecordCopy(Copy(0, 3, microseconds(400), CopyOutcome::ConnectionLost()));
    const std::string summary =
        FormatRunSummary(statistics.Snapshot(Clock::time_point(seconds(1))));
    EXPECT_NE(summary.find("  copies failed: 2\n"
                           "    connection lost: 2\n"),
              std::string::npos)
        << summary;
    // Comparing the search result with the flag demands the line in one pass and forbids it in the
    // other. Taking in the next line fixes its place just before the rate, which is 1 inserted
    // copy / 1 s.
    EXPECT_EQ(summary.find("  copies in doubt: 1\n  copies/s: 1.0\n") != std::string::npos,
              pipelined)
        << summary;
    // Without a pipeline even a line with another figure, such as 0, would be wrong, so the bare
    // words are searched for.
    EXPECT_EQ(summary.find("in doubt") != std::string::npos, pipelined) << summary;
  }
}

// The run's time counts opening the database and reading the templates; its rate counts
// only the time the copies had.
TEST(RunSummaryTest, SummaryRateCountsFromTheStartOfCopying) {
  RunStatistics statistics({"SMF/SZ_01"}, false, {}, Clock::time_point());
  const auto summary_at = [&](seconds now) {
    return FormatRunSummary(statistics.Snapshot(Clock::time_point(now)));
  };
  // Until the start of copying is recorded there is no time to divide by, and the rate must read
  // 0.0.
  EXPECT_NE(summary_at(seconds(5)).find("  copies/s: 0.0\n"), std::string::npos)
      << "no copy has begun";
  // Copying starts at 6 s and the summary is taken at 10 s: 1000 copies / 4 s = 250.0. Counted
  // over the whole run it would be 100.0.
  statistics.RecordCopyingStarted(Clock::time_point(seconds(6)));
  for (int i = 0; i < 1000; ++i) statistics.RecordCopy(Copy(0, i, microseconds(400)));
  const std::string summary = summary_at(seconds(10));
  EXPECT_TRUE(summary.starts_with("summary: 10.0 s\n")) << summary;
  EXPECT_NE(summary.find("  copies/s: 250.0\n"), std::string::npos) << summary;
}

// Under each kind of failure, the first reason recorded for it; later reasons of the same
// kind, and kinds without a reason, add nothing. A server's text cannot forge a line.
TEST(RunSummaryTest, SummaryGivesTheFirstReasonOfEachKindOfFailure) {
  RunStatistics statistics({"SMF/SZ_01"}, false, {}, Clock::time_point());
  statistics.RecordCopyingStarted(Clock::time_point());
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
    // The copy raises the count of its kind and the separate call below supplies the text, so a
    // kind can have a count without a reason, as the lost connection further down does.
    statistics.RecordCopy(Copy(0, 1, microseconds(400), failure.outcome));
    statistics.RecordFailureReason(failure.outcome, failure.reason);
  }
  statistics.RecordCopy(Copy(0, 2, microseconds(400), CopyOutcome::ConnectionLost()));
  const std::string summary = FormatRunSummary(statistics.Snapshot(Clock::time_point(seconds(1))));
  // Five copies from the table and one lost connection make 6. Dial failures were recorded first
  // but come last, so the order does not follow recording, and each server error number is a kind
  // of its own. The line break inside the reason for 1146 must come out as \x0a, which keeps its
  // false "copies failed: 0" within the "first:" line. Ending on the rate's label shows that no
  // further failure line follows.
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
}  // namespace client_robot::report
