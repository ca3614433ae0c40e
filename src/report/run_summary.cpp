/*
 * Builds the summary as text by appending line after line to one string, from a snapshot it only
 * reads. FormatRunSummary writes the totals, takes the block under the failed copies from
 * FormatFailureLines, then goes on to rate, latencies and elements. Whether the run was paced or
 * pipelined decides if the lines on slots, schedule and doubt appear at all.
 */
#include "report/run_summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "common/printable_text.h"
#include "metrics/progress_line.h"
#include "metrics/shown_elements.h"
#include "report/report_units.h"

namespace client_robot::report {

using metrics::ChooseShownElements;
using metrics::CopyOutcome;
using metrics::ElementSnapshot;
using metrics::FailureReason;
using metrics::FindReason;
using metrics::FormatMilliseconds;
using metrics::LatencySnapshot;
using metrics::RunSnapshot;
using metrics::ServerErrorCount;
using metrics::ShownElements;

namespace {

using Out = std::back_insert_iterator<std::string>;

// A duration of zero or less gives 0.0, so a run that never got to copy shows no infinity or NaN.
double PerSecond(uint64_t count, std::chrono::nanoseconds duration) {
  return duration.count() > 0 ? static_cast<double>(count) / InSeconds(duration) : 0.0;
}

}  // namespace

// Kinds of failure that did not occur leave no line, while a pipelined run shows its copies in
// doubt even at zero. That line is indented by two spaces, not four, since it stands beside the
// failed copies in the summary and is not one of their kinds.
std::string FormatFailureLines(const RunSnapshot& run) {
  std::string text;
  const Out out(text);
  // Under each kind of failure, the first reason given for it, when one was recorded.
  const auto first_reason = [&](CopyOutcome::Kind kind, uint16_t number) {
    // A null result means no reason was recorded, and the line is left out.
    if (const FailureReason* reason = FindReason(run.first_failure_reasons, kind, number)) {
      fmt::format_to(out, "      first: {}\n", PrintableText(reason->text));
    }
  };
  for (const ServerErrorCount& error : run.server_errors) {
    fmt::format_to(out, "    server error {}: {}\n", error.number, error.copies);
    first_reason(CopyOutcome::Kind::kServerError, error.number);
  }
  // These share one count without a number, so there is no key to look up a first reason by.
  if (run.other_server_errors > 0) {
    fmt::format_to(out, "    other server errors: {}\n", run.other_server_errors);
  }
  if (run.connection_lost > 0) {
    fmt::format_to(out, "    connection lost: {}\n", run.connection_lost);
    // The kind has no server error number, so 0 is passed as the key.
    first_reason(CopyOutcome::Kind::kConnectionLost, 0);
  }
  if (run.dial_failed > 0) {
    fmt::format_to(out, "    dial failed: {}\n", run.dial_failed);
    first_reason(CopyOutcome::Kind::kDialFailed, 0);
  }
  // Failed copies of a pipelined run that the table may hold all the same.
  if (run.pipelined) fmt::format_to(out, "  copies in doubt: {}\n", run.in_doubt);
  return text;
}

std::string FormatRunSummary(const RunSnapshot& run) {
  std::string text;
  const Out out(text);
  const LatencySnapshot& latency = run.copy_latency;
  // A snapshot without samples gives no maximum, so that it is formatted like a missing percentile
  // and not as a measured figure.
  const auto max = [](const LatencySnapshot& snapshot) {
    return snapshot.total > 0 ? std::optional(snapshot.max) : std::nullopt;
  };
  fmt::format_to(out, "summary: {:.1f} s\n", InSeconds(run.elapsed));
  fmt::format_to(out, "  copies attempted: {}\n", run.Attempted());
  fmt::format_to(out, "  copies inserted: {}\n", run.Inserted());
  fmt::format_to(out, "  copies failed: {}\n", run.Failed());
  // Appending to the string directly is fine between writes through the iterator: a back inserter
  // refers to the string, not to a position in it.
  text += FormatFailureLines(run);
  if (run.paced) fmt::format_to(out, "  slots let go: {}\n", run.slots_let_go);
  // Divides by the copying time, not the elapsed time of the first line: 300 copies in 60 s of
  // copying show 5.0 even if the run took 75 s.
  fmt::format_to(out, "  copies/s: {:.1f}\n", PerSecond(run.Inserted(), run.copying));
  fmt::format_to(out, "  latency: p50 {}, p90 {}, p99 {}, p99.9 {}, max {}\n",
                 FormatMilliseconds(latency.Percentile(0.50)),
                 FormatMilliseconds(latency.Percentile(0.90)),
                 FormatMilliseconds(latency.Percentile(0.99)),
                 FormatMilliseconds(latency.Percentile(0.999)), FormatMilliseconds(max(latency)));
  if (run.paced) {
    const LatencySnapshot& delay = run.schedule_latency;
    fmt::format_to(out, "  behind schedule: p50 {}, p99 {}, max {}\n",
                   FormatMilliseconds(delay.Percentile(0.50)),
                   FormatMilliseconds(delay.Percentile(0.99)), FormatMilliseconds(max(delay)));
  }
  const ShownElements shown = ChooseShownElements(run.elements);
  for (const ElementSnapshot* element : shown.shown) {
    // Both ends must be present before they are dereferenced; with either one missing the element
    // is shown as having used none.
    if (element->first_alarm_seq && element->last_alarm_seq) {
      fmt::format_to(out, "  element {}: alarm_seq {} to {}\n", PrintableText(element->name),
                     *element->first_alarm_seq, *element->last_alarm_seq);
    } else {
      fmt::format_to(out, "  element {}: no alarm_seq used\n", PrintableText(element->name));
    }
  }
  // Elements not listed singly are gathered in one line with their own totals, so their copies
  // still show up.
  if (shown.rest > 0) {
    fmt::format_to(out, "  {} more elements: {} inserted, {} failed\n", shown.rest,
                   shown.rest_inserted, shown.rest_failed);
  }
  return text;
}

}  // namespace client_robot::report
