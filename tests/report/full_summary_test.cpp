// The full summary says what the JSON document says: the same settings, the same figures.
#include "report/full_summary.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "metrics/copy_record.h"
#include "report/summary_json.h"

namespace client_robot::report {
namespace {

using namespace ::client_robot::metrics;  // the figures summed up

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Renders one RunReport both as text and as JSON and checks that the two agree. Each test fills a
// RunStatistics, takes its snapshot and joins it with a RunDescription into the report. LineOf
// then cuts a single line out of the text, so that a check does not depend on the rest of the
// summary, while the JSON is parsed and read by key.
std::string LineOf(const std::string& text, std::string_view start) {
  // Matches anywhere in the text, so callers pass the indent and the colon too: "  latency: "
  // cannot match the line "  latency from schedule: ".
  const size_t at = text.find(start);
  if (at == std::string::npos) return "";
  // On a last line without a newline, find gives npos; the count is then far too large and substr
  // stops at the end of the text.
  return text.substr(at, text.find('\n', at) - at);
}

// Every setting that the JSON document gives a value shows that value in the text, and
// `-` only where the document has null.
TEST(FullSummaryTest, SettingsLineShowsTheDocumentsValues) {
  struct Case {
    std::optional<double> rate;
    std::vector<RateStage> stages;
    std::string stages_text;
    std::string settings;
  };
  const Case cases[] = {
      {100,
       {{seconds(20), 20000}},
       "20s:20000",
       "rate 100/s; stages 20s:20000; count -; duration 30 s"},
      {std::nullopt,
       {{seconds(20), 20000}},
       "20s:20000",
       "rate -; stages 20s:20000; count -; duration 30 s"},
      {2.5, {}, "", "rate 2.5/s; stages -; count -; duration 30 s"},
  };
  for (const Case& c : cases) {
    RunStatistics statistics({"SMF/SZ_01"}, true, {}, Clock::time_point());
    const RunSnapshot run = statistics.Snapshot(Clock::time_point(seconds(1)));
    RunDescription description;
    description.version = "1.0.0";
    description.elements = {"SMF/SZ_01"};
    description.workers = 8;
    description.templates = 5;
    description.rate = c.rate;
    description.stages = c.stages;
    // Set apart from the stages themselves, so each case must keep the two in step: 20 seconds to
    // 20000 is written 20s:20000.
    description.stages_text = c.stages_text;
    description.duration = seconds(30);
    const RunReport report{run, description, RunEnding{.kind = RunEnding::Kind::kStages},
                           std::nullopt};
    const std::string settings = LineOf(FormatFullRunSummary(report), "  settings: ");
    // Only the end of the line is compared; the settings before the rate are left open.
    EXPECT_TRUE(settings.ends_with(c.settings)) << settings;
    const auto json = nlohmann::json::parse(RenderSummaryJson(report))["settings"];
    if (c.rate) {
      EXPECT_DOUBLE_EQ(json["rate"].get<double>(), *c.rate) << json;
    } else {
      EXPECT_TRUE(json["rate"].is_null()) << json;
    }
    // The size of a JSON null is 0, so the case without stages passes for null as well as for an
    // empty array.
    EXPECT_EQ(json["stages"].size(), c.stages.size()) << json;
    EXPECT_DOUBLE_EQ(json["duration_seconds"].get<double>(), 30) << json;
  }
}

// During an outage the quick failures do not lower the latency: it counts the inserted
// copies, and the failed ones' durations are shown apart, named so.
TEST(FullSummaryTest, FailedCopiesDurationsAreApartFromTheLatency) {
  RunStatistics statistics({"SMF/SZ_01"}, true, {}, Clock::time_point(),
                           ScheduleFigures{.latency_from_schedule = true, .rate = 100});
  statistics.RecordCopyingStarted(Clock::time_point());
  for (int i = 0; i < 10; ++i) {
    // 4 ms of copying after a delay of 1 ms: the latency line shows 4 ms, the one from schedule 5
    // ms.
    statistics.RecordCopy(Copy(0, i, milliseconds(4), CopyOutcome::Inserted(), milliseconds(1)));
  }
  // The failures outnumber the inserted copies three to one on purpose. Counted together, p50
  // would fall to 0.14 ms and the mean to (10 x 4 + 30 x 0.14) / 40 = 1.105 ms.
  for (int i = 0; i < 30; ++i) {
    statistics.RecordCopy(
        Copy(0, 10 + i, microseconds(140), CopyOutcome::DialFailed(), milliseconds(1)));
  }
  const RunSnapshot run = statistics.Snapshot(Clock::time_point(seconds(1)));
  RunDescription description;
  description.version = "1.0.0";
  description.elements = {"SMF/SZ_01"};
  description.rate = 100;
  const RunReport report{run, description, RunEnding{.kind = RunEnding::Kind::kDuration},
                         std::nullopt};
  const std::string text = FormatFullRunSummary(report);
  EXPECT_EQ(LineOf(text, "  latency: "),
            "  latency: p50 4.00 ms, p90 4.00 ms, p99 4.00 ms, p99.9 4.00 ms, max 4.00 ms, mean "
            "4.00 ms");
  EXPECT_EQ(LineOf(text, "  latency from schedule: "),
            "  latency from schedule: p50 5.00 ms, p90 5.00 ms, p99 5.00 ms, p99.9 5.00 ms, max "
            "5.00 ms, mean 5.00 ms");
  EXPECT_EQ(LineOf(text, "  failed copies' durations: "),
            "  failed copies' durations: p50 0.14 ms, p90 0.14 ms, p99 0.14 ms, p99.9 0.14 ms, "
            "max 0.14 ms, mean 0.14 ms");
  const auto json = nlohmann::json::parse(RenderSummaryJson(report));
  // The counts show which copies went where: the 10 inserted in both latencies, the 30 failed only
  // in their own figure.
  EXPECT_EQ(json["latency_seconds"]["count"], 10) << json;
  EXPECT_EQ(json["latency_from_schedule_seconds"]["count"], 10) << json;
  EXPECT_EQ(json["failed_duration_seconds"]["count"], 30) << json;
  EXPECT_DOUBLE_EQ(json["failed_duration_seconds"]["max"].get<double>(), 0.00014) << json;
  // Without failures there is no such line.
  RunStatistics clean({"SMF/SZ_01"}, false, {}, Clock::time_point());
  clean.RecordCopy(Copy(0, 1, milliseconds(4)));
  const RunSnapshot clean_run = clean.Snapshot(Clock::time_point(seconds(1)));
  // LineOf gives an empty string when the start is not found, so equality with "" means that the
  // line is absent.
  EXPECT_EQ(LineOf(FormatFullRunSummary(RunReport{clean_run, description, {}, std::nullopt}),
                   "  failed copies' durations: "),
            "");
}

}  // namespace
}  // namespace client_robot::report
