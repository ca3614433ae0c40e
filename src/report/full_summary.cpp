/*
 * Writes the long text summary of a finished run by appending one indented line after another to a
 * single string. Figures come from the run's snapshot, settings from its description and the
 * verdict from conditions checked beforehand; lines that don't apply to the run are left out. When
 * the run has a per-second series, it is judged here for the rate it kept up, and that judgement
 * replaces the breaking point held with the stages. The order of the calls is the order of the
 * lines.
 */
#include "report/full_summary.h"

#include <fmt/format.h>

#include <chrono>
#include <iterator>

#include "common/printable_text.h"
#include "metrics/progress_line.h"
#include "metrics/shown_elements.h"
#include "report/kept_up.h"
#include "report/report_units.h"
#include "report/run_summary.h"

namespace client_robot::report {

using metrics::ChooseShownElements;
using metrics::ElementSnapshot;
using metrics::FormatMilliseconds;
using metrics::LatencySnapshot;
using metrics::RunSnapshot;
using metrics::ShownElements;
using metrics::StageSnapshot;
using metrics::StagesSnapshot;
namespace {

using SummaryOut = std::back_insert_iterator<std::string>;

// With no samples `max` says nothing about the run, so the figure is absent instead of zero.
std::optional<std::chrono::nanoseconds> LargestOf(const LatencySnapshot& latency) {
  return latency.total > 0 ? std::optional(latency.max) : std::nullopt;
}

std::optional<std::chrono::nanoseconds> MeanOf(const LatencySnapshot& latency,
                                               std::chrono::nanoseconds sum) {
  // Leaves before the division, which would otherwise divide by zero when nothing was counted.
  if (latency.total == 0) return std::nullopt;
  // Whole nanoseconds, the remainder dropped: 10 ns over 3 copies gives 3 ns. The cast keeps the
  // division signed.
  return sum / static_cast<int64_t>(latency.total);
}

// "p50 0.41 ms, p90 0.60 ms, p99 0.93 ms, p99.9 1.80 ms, max 3.10 ms, mean 0.45 ms"
std::string LatencyFigures(const LatencySnapshot& latency, std::chrono::nanoseconds sum) {
  return fmt::format(
      "p50 {}, p90 {}, p99 {}, p99.9 {}, max {}, mean {}",
      FormatMilliseconds(latency.Percentile(0.50)), FormatMilliseconds(latency.Percentile(0.90)),
      FormatMilliseconds(latency.Percentile(0.99)), FormatMilliseconds(latency.Percentile(0.999)),
      FormatMilliseconds(LargestOf(latency)), FormatMilliseconds(MeanOf(latency, sum)));
}

std::string RateText(std::optional<double> rate) {
  return rate ? fmt::format("{:.1f}/s", *rate) : "-";
}

std::string Settings(const RunDescription& description) {
  // Grows in a fixed order: names, then lists, then the shard. Two elements and a list read "A, B,
  // from names.txt"; with lists alone the text starts at "from", since a comma is added just when
  // something stands before it.
  std::string elements;
  for (const std::string& element : description.elements) {
    if (!elements.empty()) elements += ", ";
    elements += PrintableText(element);
  }
  // The same values as the JSON document's settings: the stages start from the rate.
  const std::string stages = description.stages_text.empty() ? "-" : description.stages_text;
  // The lists and the shard are named only in a run that has them.
  for (const std::string& path : description.element_lists) {
    if (!elements.empty()) elements += ", ";
    elements += "from " + PrintableText(path);
  }
  // Must come after both loops: the semicolon closes the enumeration, and an element appended
  // later would read as part of the shard.
  if (!description.shard.empty()) elements += "; shard " + description.shard;
  // The pipeline's depth is named only in a run that has one.
  const std::string pipeline =
      description.pipeline > 0 ? fmt::format("; pipeline {}", description.pipeline) : "";
  return fmt::format(
      "elements {}; workers {}; templates {}; prepare-once {}{}; rate {}; stages {}; count {}; "
      "duration {}",
      elements, description.workers, description.templates, description.prepare_once ? "on" : "off",
      pipeline, description.rate ? fmt::format("{}/s", *description.rate) : "-", stages,
      description.count ? fmt::format("{}", *description.count) : "-",
      description.duration ? fmt::format("{} s", InSeconds(*description.duration)) : "-");
}

// The run judged over stretches of its series (see kept_up.h).
void WriteKeptUp(SummaryOut out, const KeptUp& kept_up) {
  // Both judgements write a line even when there is nothing to name, so a reader can tell "none"
  // from a run that wasn't judged.
  if (const auto& highest = kept_up.highest_rate_kept_up) {
    fmt::format_to(out, "  highest rate kept up: {:.1f}/s, over {:.1f} s from {:.1f} s\n",
                   highest->target_rate, InSeconds(highest->length), InSeconds(highest->start));
  } else {
    fmt::format_to(out, "  highest rate kept up: none\n");
  }
  // The second is the start rounded down: a stretch from 57.4 s is reported as second 57, with the
  // exact bounds in the brackets.
  if (const auto& point = kept_up.breaking_point) {
    fmt::format_to(out,
                   "  breaking point: second {} ({:.1f} s to {:.1f} s; no later stretch kept "
                   "up), target {:.1f}/s: {} of {} slots inserted, {} let go\n",
                   std::chrono::floor<std::chrono::seconds>(point->start).count(),
                   InSeconds(point->start), InSeconds(point->start + point->length),
                   point->target_rate, point->inserted, point->slots_due, point->let_go);
  } else {
    fmt::format_to(out, "  breaking point: none, kept up at the end\n");
  }
}

// Writes a line for each stage and, unless `judged_apart` is set, the breaking point kept with the
// stages. The caller sets it when WriteKeptUp will follow, so the summary doesn't give two
// breaking points that could differ.
void WriteStages(SummaryOut out, const StagesSnapshot& stages, bool judged_apart) {
  for (size_t i = 0; i < stages.stages.size(); ++i) {
    const StageSnapshot& stage = stages.stages[i];
    fmt::format_to(out,
                   "  stage {}: {}: target {}, achieved {}, {} inserted, {} failed, {} let go; "
                   "from schedule p50 {}, p99 {}, p99.9 {}, max {}\n",
                   i + 1, DescribeStage(stage), RateText(stage.TargetRate()),
                   RateText(stage.AchievedRate()), stage.inserted, stage.failed, stage.let_go,
                   FormatMilliseconds(stage.latency_from_schedule.Percentile(0.50)),
                   FormatMilliseconds(stage.latency_from_schedule.Percentile(0.99)),
                   FormatMilliseconds(stage.latency_from_schedule.Percentile(0.999)),
                   FormatMilliseconds(LargestOf(stage.latency_from_schedule)));
  }
  if (judged_apart) return;
  if (const auto& point = stages.breaking_point) {
    fmt::format_to(out,
                   "  breaking point: second {} ({} s to {} s), target {:.1f}/s: {} of {} slots "
                   "inserted, {} let go\n",
                   point->second, point->second, point->second + 1, point->target_rate,
                   point->inserted, point->slots_due, point->let_go);
  } else if (stages.complete) {
    // `complete` separates two kinds of "none": the stages were run to their end, or the run
    // stopped early and the statement covers just the whole seconds checked.
    fmt::format_to(out, "  breaking point: none, kept up to the end of the stages\n");
  } else {
    fmt::format_to(out, "  breaking point: none in the {} whole seconds run\n",
                   stages.seconds_checked);
  }
}

}  // namespace

std::string DescribeStage(const StageSnapshot& stage) {
  // A stage without length is a jump, so its starting rate isn't named. This test comes first, as
  // a jump between equal rates would otherwise read as a hold of 0 s.
  if (stage.duration.count() == 0) return fmt::format("step to {}/s", stage.to_rate);
  if (stage.from_rate == stage.to_rate) {
    return fmt::format("{} s at {}/s", InSeconds(stage.duration), stage.to_rate);
  }
  return fmt::format("{} s from {} to {}/s", InSeconds(stage.duration), stage.from_rate,
                     stage.to_rate);
}

std::string FormatFullRunSummary(const RunReport& report) {
  const RunSnapshot& run = report.run;
  std::string text;
  // The iterator holds the string itself and no position in it, so its copies in the helpers and
  // the direct `text +=` below append to the same end and keep their order.
  const SummaryOut out(text);
  fmt::format_to(out, "summary: {:.1f} s\n", InSeconds(run.elapsed));
  fmt::format_to(out, "  ended by: {}\n", report.ending.Described());
  fmt::format_to(out, "  settings: {}\n", Settings(report.description));
  fmt::format_to(out, "  copies attempted: {}\n", run.Attempted());
  fmt::format_to(out, "  copies inserted: {}\n", run.Inserted());
  fmt::format_to(out, "  copies failed: {}\n", run.Failed());
  text += FormatFailureLines(run);
  if (run.paced) fmt::format_to(out, "  slots let go: {}\n", run.slots_let_go);
  const double copying = InSeconds(run.copying);
  // Divides by the time spent copying, not by the elapsed time in the first line. A run in which
  // no copying took place shows 0.0.
  fmt::format_to(out, "  copies/s: {:.1f}\n",
                 copying > 0 ? static_cast<double>(run.Inserted()) / copying : 0.0);
  // 9420 copies inserted for 9513 slots due give 0.9902. Zero slots due show 0.0000 here, whereas
  // a rate condition on the same run has no figure and isn't held.
  if (run.slots_due) {
    fmt::format_to(out, "  slots due: {}, inserted {:.4f} of them\n", *run.slots_due,
                   *run.slots_due > 0
                       ? static_cast<double>(run.Inserted()) / static_cast<double>(*run.slots_due)
                       : 0.0);
  }
  fmt::format_to(out, "  latency: {}\n", LatencyFigures(run.copy_latency, run.copy_duration.sum));
  // Failed copies are no latency of the database: their durations are shown apart.
  if (run.failed_latency.total > 0) {
    fmt::format_to(out, "  failed copies' durations: {}\n",
                   LatencyFigures(run.failed_latency, run.failed_duration.sum));
  }
  if (run.paced) {
    fmt::format_to(out, "  behind schedule: {}\n",
                   LatencyFigures(run.schedule_latency, run.schedule_delay.sum));
  }
  if (run.from_schedule) {
    fmt::format_to(
        out, "  latency from schedule: {}\n",
        LatencyFigures(run.latency_from_schedule, run.latency_from_schedule_histogram.sum));
  }
  // Long lists are cut: the chosen elements get a line of their own and the others are added up in
  // one line below, so the copies of the run stay accounted for.
  const ShownElements shown = ChooseShownElements(run.elements);
  for (const ElementSnapshot* element : shown.shown) {
    fmt::format_to(out, "  element {}: {} inserted, {} failed, ", PrintableText(element->name),
                   element->inserted, element->failed);
    // Both ends of the range are needed; with either missing the element is reported as having
    // used none.
    if (element->first_alarm_seq && element->last_alarm_seq) {
      fmt::format_to(out, "alarm_seq {} to {}\n", *element->first_alarm_seq,
                     *element->last_alarm_seq);
    } else {
      fmt::format_to(out, "no alarm_seq used\n");
    }
  }
  if (shown.rest > 0) {
    fmt::format_to(out, "  {} more elements: {} inserted, {} failed\n", shown.rest,
                   shown.rest_inserted, shown.rest_failed);
  }
  // Worked out before the stages are written, because WriteStages has to know whether this
  // judgement exists.
  const std::optional<KeptUp> kept_up =
      run.has_series ? JudgeKeptUp(run.seconds) : std::optional<KeptUp>();
  // The two are independent: a run with a series but no stages still gets the lines of
  // WriteKeptUp.
  if (run.stages) WriteStages(out, *run.stages, kept_up.has_value());
  if (kept_up) WriteKeptUp(out, *kept_up);
  if (report.verdict) {
    // Counted here for the last line alone; passed or failed is taken from the verdict. One broken
    // condition out of three gives "failed, 1 of 3 conditions not held".
    size_t not_held = 0;
    for (const ExpectationResult& result : report.verdict->results) {
      fmt::format_to(out, "  expect {}: {} ({})\n", PrintableText(result.expectation.text),
                     result.held ? "held" : "not held", result.shown);
      if (!result.held) ++not_held;
    }
    if (report.verdict->held) {
      fmt::format_to(out, "  verdict: passed\n");
    } else {
      fmt::format_to(out, "  verdict: failed, {} of {} conditions not held\n", not_held,
                     report.verdict->results.size());
    }
  }
  return text;
}

}  // namespace client_robot::report
