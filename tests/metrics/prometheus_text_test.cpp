// The exposition text: exact names, label escaping, histograms that add up.
#include "metrics/prometheus_text.h"

#include <gtest/gtest.h>

#include "metrics/copy_record.h"

namespace client_robot::metrics {
namespace {

using std::chrono::microseconds;
using Clock = std::chrono::steady_clock;

// Compares the whole rendered text, so a changed name, HELP line, bucket bound, number format or
// order of the metrics fails here. The run is neither paced nor pipelined, so the expected text
// has no metrics for slots, schedule delay or copies in doubt.
TEST(PrometheusTextTest, UnpacedRunRendersEveryMetricByItsName) {
  // The wall-clock start carries 250 ms so that the start-time gauge must keep its fraction:
  // 1765800000250 ms becomes 1765800000.25. The steady-clock start is separate and does not show
  // in the text.
  RunStatistics statistics(
      {"SMF/SZ_01"}, false,
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1765800000250)),
      Clock::time_point());
  statistics.SetWorkers(1);
  statistics.RecordConnectionOpened();
  // Each bucket counts the copies up to its bound, so counts never fall from one line to the next.
  // 80 us is already in le="0.0001"; 400 us is above 0.00025 and joins at 0.0005, which makes 2
  // from there on. The sum is 0.00008 + 0.0004 = 0.00048 s.
  statistics.RecordCopy(Copy(0, 7, microseconds(80)));
  statistics.RecordCopy(Copy(0, 8, microseconds(400)));
  // A failed copy goes into the failed histogram only and leaves the inserted one at 2. Its 20 s
  // exceed the largest bound, 10, so it shows in +Inf alone. Its sequence number still counts as
  // used: the alarm_seq gauge reads 9, not 8.
  statistics.RecordCopy(Copy(0, 9, std::chrono::seconds(20), CopyOutcome::ConnectionLost()));
  // The process figures are passed in rather than read from the system, which keeps the text the
  // same on each run. The CPU time of 1250 ms must come out as 1.25 seconds.
  const std::string text =
      RenderPrometheusText(statistics.Snapshot(Clock::time_point()), "1.0.0",
                           platform::ProcessUsage{.resident_bytes = 6291456,
                                                  .cpu_time = std::chrono::milliseconds(1250)});
  EXPECT_EQ(
      text,
      R"(# HELP client_robot_copies_total Copies of template alarms attempted, by element and outcome.
# TYPE client_robot_copies_total counter
client_robot_copies_total{element="SMF/SZ_01",outcome="inserted"} 2
client_robot_copies_total{element="SMF/SZ_01",outcome="failed"} 1
# HELP client_robot_copy_duration_seconds Duration of an inserted copy's whole insert transaction.
# TYPE client_robot_copy_duration_seconds histogram
client_robot_copy_duration_seconds_bucket{le="0.0001"} 1
client_robot_copy_duration_seconds_bucket{le="0.00025"} 1
client_robot_copy_duration_seconds_bucket{le="0.0005"} 2
client_robot_copy_duration_seconds_bucket{le="0.001"} 2
client_robot_copy_duration_seconds_bucket{le="0.0025"} 2
client_robot_copy_duration_seconds_bucket{le="0.005"} 2
client_robot_copy_duration_seconds_bucket{le="0.01"} 2
client_robot_copy_duration_seconds_bucket{le="0.025"} 2
client_robot_copy_duration_seconds_bucket{le="0.05"} 2
client_robot_copy_duration_seconds_bucket{le="0.1"} 2
client_robot_copy_duration_seconds_bucket{le="0.25"} 2
client_robot_copy_duration_seconds_bucket{le="0.5"} 2
client_robot_copy_duration_seconds_bucket{le="1"} 2
client_robot_copy_duration_seconds_bucket{le="2.5"} 2
client_robot_copy_duration_seconds_bucket{le="5"} 2
client_robot_copy_duration_seconds_bucket{le="10"} 2
client_robot_copy_duration_seconds_bucket{le="+Inf"} 2
client_robot_copy_duration_seconds_sum 0.00048
client_robot_copy_duration_seconds_count 2
# HELP client_robot_failed_copy_duration_seconds Duration of a failed copy, from its start to its failure (no latency of the database: a refused dial fails at once).
# TYPE client_robot_failed_copy_duration_seconds histogram
client_robot_failed_copy_duration_seconds_bucket{le="0.0001"} 0
client_robot_failed_copy_duration_seconds_bucket{le="0.00025"} 0
client_robot_failed_copy_duration_seconds_bucket{le="0.0005"} 0
client_robot_failed_copy_duration_seconds_bucket{le="0.001"} 0
client_robot_failed_copy_duration_seconds_bucket{le="0.0025"} 0
client_robot_failed_copy_duration_seconds_bucket{le="0.005"} 0
client_robot_failed_copy_duration_seconds_bucket{le="0.01"} 0
client_robot_failed_copy_duration_seconds_bucket{le="0.025"} 0
client_robot_failed_copy_duration_seconds_bucket{le="0.05"} 0
client_robot_failed_copy_duration_seconds_bucket{le="0.1"} 0
client_robot_failed_copy_duration_seconds_bucket{le="0.25"} 0
client_robot_failed_copy_duration_seconds_bucket{le="0.5"} 0
client_robot_failed_copy_duration_seconds_bucket{le="1"} 0
client_robot_failed_copy_duration_seconds_bucket{le="2.5"} 0
client_robot_failed_copy_duration_seconds_bucket{le="5"} 0
client_robot_failed_copy_duration_seconds_bucket{le="10"} 0
client_robot_failed_copy_duration_seconds_bucket{le="+Inf"} 1
client_robot_failed_copy_duration_seconds_sum 20
client_robot_failed_copy_duration_seconds_count 1
# HELP client_robot_alarm_seq The last alarm_seq used, by element.
# TYPE client_robot_alarm_seq gauge
client_robot_alarm_seq{element="SMF/SZ_01"} 9
# HELP client_robot_connections_opened_total Database connections opened.
# TYPE client_robot_connections_opened_total counter
client_robot_connections_opened_total 1
# HELP client_robot_workers Connections inserting copies at the same time.
# TYPE client_robot_workers gauge
client_robot_workers 1
# HELP client_robot_start_time_seconds Start of the run, in seconds since the Unix epoch.
# TYPE client_robot_start_time_seconds gauge
client_robot_start_time_seconds 1765800000.25
# HELP client_robot_build_info The program's version, as a label; always 1.
# TYPE client_robot_build_info gauge
client_robot_build_info{version="1.0.0"} 1
# HELP process_resident_memory_bytes Resident memory size in bytes.
# TYPE process_resident_memory_bytes gauge
process_resident_memory_bytes 6291456
# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.
# TYPE process_cpu_seconds_total counter
process_cpu_seconds_total 1.25
)");
}

TEST(PrometheusTextTest, PacedRunAddsSlotsAndScheduleDelayAndUnknownProcessFiguresAreLeftOut) {
  RunStatistics statistics({"SMF/SZ_01"}, true, {}, Clock::time_point());
  statistics.RecordSlotsLetGo(4);
  // The duration is zero, so only the delay of 300 us matters here: above the 0.00025 bound and
  // within 0.0005, hence the counts 0 and 1 expected below.
  statistics.RecordCopy(Copy(0, 1, {}, CopyOutcome::Inserted(), microseconds(300)));
  const std::string text =
      RenderPrometheusText(statistics.Snapshot(Clock::time_point()), "1.0.0", std::nullopt);
  // The leading line feed ties the match to the start of a line, and the one after the value keeps
  // 4 from matching a longer number such as 40.
  EXPECT_NE(text.find("\n# TYPE client_robot_slots_let_go_total counter\n"
                      "client_robot_slots_let_go_total 4\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nclient_robot_schedule_delay_seconds_bucket{le=\"0.00025\"} 0\n"
                      "client_robot_schedule_delay_seconds_bucket{le=\"0.0005\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nclient_robot_schedule_delay_seconds_count 1\n"), std::string::npos);
  // With std::nullopt for the process usage both process metrics must vanish altogether, HELP and
  // TYPE lines included, rather than be reported as zero.
  EXPECT_EQ(text.find("process_"), std::string::npos);
}

// The same in-doubt copy is recorded in both passes, so the pipelined flag alone decides whether
// the metric appears.
TEST(PrometheusTextTest, PipelinedRunAddsTheCopiesInDoubt) {
  for (const bool pipelined : {true, false}) {
    RunStatistics statistics({"SMF/SZ_01"}, false, {}, Clock::time_point());
    statistics.SetPipelined(pipelined);
    statistics.RecordCopy(Copy(0, 1, {}, CopyOutcome::ConnectionLost().InDoubt()));
    const std::string text =
        RenderPrometheusText(statistics.Snapshot(Clock::time_point()), "1.0.0", std::nullopt);
    // Compares "was it found" with the flag, so one check covers both passes: present with the
    // value 1 when pipelined, absent otherwise.
    EXPECT_EQ(text.find("\n# TYPE client_robot_copies_in_doubt_total counter\n"
                        "client_robot_copies_in_doubt_total 1\n") != std::string::npos,
              pipelined)
        << text;
    // Broader than the check above: without pipelining not even a HELP line or a differently
    // valued sample may mention the metric.
    EXPECT_EQ(text.find("in_doubt") != std::string::npos, pipelined) << text;
  }
}

// Only a run with stages or a report option counts the latency from schedule: the paced
// run's text above stays as it was.
TEST(PrometheusTextTest, FullReportAddsTheLatencyFromScheduleAndStagesTheTargetRate) {
  // The single stage climbs from 0 to 100 copies a second over 10 s, so the target rate depends on
  // the moment of the snapshot.
  RunStatistics statistics(
      {"SMF/SZ_01"}, true, {}, Clock::time_point(),
      ScheduleFigures{.latency_from_schedule = true,
                      .stages = LoadShape(0, {{std::chrono::seconds(10), 100}})});
  // The ramp is measured from this moment. It is the clock's zero point, so the snapshot at 5 s
  // falls halfway up the ramp.
  statistics.RecordCopyingStarted(Clock::time_point());
  // Latency from schedule is the delay plus the duration: 300 + 300 = 600 us, above the 0.0005
  // bound and within 0.001. Either part alone would already fall into the 0.0005 bucket, so the
  // expected 0 there shows that both are counted.
  CopyRecord copy = Copy(0, 1, microseconds(300), CopyOutcome::Inserted(), microseconds(300));
  copy.due = std::chrono::seconds(1);
  statistics.RecordCopy(copy);
  const std::string text = RenderPrometheusText(
      statistics.Snapshot(Clock::time_point(std::chrono::seconds(5))), "1.0.0", std::nullopt);
  EXPECT_NE(text.find("\n# TYPE client_robot_copy_latency_from_schedule_seconds histogram\n"),
            std::string::npos);
  EXPECT_NE(text.find("\nclient_robot_copy_latency_from_schedule_seconds_bucket{le=\"0.0005\"} 0\n"
                      "client_robot_copy_latency_from_schedule_seconds_bucket{le=\"0.001\"} 1\n"),
            std::string::npos);
  // Halfway through the ramp the rate asked for is 100 * 5 / 10 = 50.
  EXPECT_NE(text.find("\n# TYPE client_robot_target_rate gauge\nclient_robot_target_rate 50\n"),
            std::string::npos)
      << text;
}

// Backslash, double quote and line feed are the characters that need escaping inside a quoted
// label value. Left raw, the line feed in the fourth case would end the sample and start a line
// that reads as client_robot_workers 99.
TEST(PrometheusTextTest, LabelValuesAreEscapedSoThatNoElementCanForgeASample) {
  struct Case {
    std::string_view raw, escaped;
  } cases[] = {
      {"SMF/SZ_01", "SMF/SZ_01"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nclient_robot_workers 99", "a\\nclient_robot_workers 99"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},  // UTF-8 as it is
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(EscapePrometheusLabelValue(c.raw), c.escaped);
  }
  // Checks that the renderer applies the escaping itself. The closing brace stays as it is, since
  // inside the quotes it does not end the label set.
  RunStatistics statistics({"X/\"}\n"}, false, {}, Clock::time_point());
  const std::string text =
      RenderPrometheusText(statistics.Snapshot(Clock::time_point()), "1\"", std::nullopt);
  // No copy was recorded, yet the element has its sample with the value 0.
  EXPECT_NE(text.find("client_robot_copies_total{element=\"X/\\\"}\\n\",outcome=\"inserted\"} 0\n"),
            std::string::npos);
  // The version is a label value too and goes through the same escaping.
  EXPECT_NE(text.find("client_robot_build_info{version=\"1\\\"\"} 1\n"), std::string::npos);
}

}  // namespace
}  // namespace client_robot::metrics
