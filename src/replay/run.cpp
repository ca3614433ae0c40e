/*
 * Ties one run together: it turns the options into the settings of the statistics, the monitor and
 * the summary document, and later turns the recorded figures into the closing summary.
 * Construction sets up the statistics and the stop, OpenDocument and StartMonitor may each refuse
 * the run with a reason, and WriteSummary and WriteDocument close it. The summary's report is kept
 * in the document, so WriteSummary has to come before WriteDocument for the document to tell how
 * the copying ended. The verdict and the start failure are shared between threads under one mutex.
 */
#include "replay/run.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "replay/stage_list.h"
#include "report/full_summary.h"
#include "report/run_summary.h"

namespace client_robot::replay {
namespace {

// The names and patterns of -element, the default one when nothing was named.
std::vector<std::string> GivenElementNames(const ReplayOptions& options) {
  std::vector<std::string> names;
  names.reserve(options.elements.size() + 1);
  for (const Element& element : options.elements) names.push_back(element.type + "/" + element.id);
  // The default stands in only when neither names nor lists were given; a run with lists alone is
  // described by their paths.
  if (names.empty() && options.element_lists.empty()) {
    names.push_back(DefaultElement().type + "/" + DefaultElement().id);
  }
  return names;
}

// The figures' elements until the start has chosen them: none when it chooses them from
// the table (the replay sets them then), rather than a list of thousands to be replaced.
std::vector<std::string> ElementNames(const ReplayOptions& options) {
  if (options.ChosenAtStart()) return {};
  std::vector<std::string> names;
  for (const Element& element : options.ElementsOrDefault()) {
    names.push_back(element.type + "/" + element.id);
  }
  return names;
}

// Empty figures unless the run has both a full report and a pace, since latency from schedule
// needs a schedule to measure against. With stages the plain rate is left out, because Shape
// already starts from it: a rate of 100 with stages gives no rate here and a shape that begins at
// 100.
metrics::ScheduleFigures FiguresOf(const RunOptions& options) {
  const ReplayOptions& replay = options.replay;
  if (!options.FullReport() || !replay.Paced()) return {};
  return metrics::ScheduleFigures{.latency_from_schedule = true,
                                  .rate = replay.stages.empty() ? replay.rate : std::nullopt,
                                  .count = replay.count,
                                  .stages = replay.Shape()};
}

// The same choice between rate and stages as in FiguresOf, but without the test for a full report,
// which the constructor makes before calling this.
metrics::SlotTimes SlotTimesOf(const ReplayOptions& replay) {
  if (!replay.Paced()) return {};
  return metrics::SlotTimes{.rate = replay.stages.empty() ? replay.rate : std::nullopt,
                            .stages = replay.Shape(),
                            .count = replay.count};
}

std::vector<std::string> ListPaths(const ReplayOptions& options) {
  std::vector<std::string> paths;
  paths.reserve(options.element_lists.size());
  for (const ElementList& list : options.element_lists) paths.push_back(list.path);
  return paths;
}

// Shard 2 of 8 is described as "2/8", and a run without a shard by an empty text.
report::RunDescription DescriptionOf(const ReplayOptions& options, std::string version) {
  return report::RunDescription{
      .version = std::move(version),
      .elements = GivenElementNames(options),
      .element_lists = ListPaths(options),
      .shard =
          options.shard ? fmt::format("{}/{}", options.shard->index, options.shard->count) : "",
      .workers = options.workers,
      .templates = options.templates,
      // A pipeline keeps its statement prepared.
      .prepare_once = options.prepare_once || options.pipeline > 0,
      .pipeline = options.pipeline,
      .rate = options.rate,
      .stages = options.stages,
      .stages_text = FormatStages(options.stages),
      .count = options.count,
      .duration = options.duration};
}

}  // namespace

// The initialisers depend on the order of the members in the class: the statistics read options_
// and clock_, and the stop refers to the clock, so both must be declared first. The parameter
// `options` is already moved from, hence options_ throughout.
Run::Run(RunOptions options, std::unique_ptr<ReplayClock> clock)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      statistics_(ElementNames(options_.replay), options_.replay.Paced(),
                  std::chrono::system_clock::now(), clock_->Now(), FiguresOf(options_)),
      stop_(*clock_) {
  statistics_.SetWorkers(options_.replay.workers);
  // The document shows the run second by second.
  if (options_.FullReport()) statistics_.KeepSeries(SlotTimesOf(options_.replay));
  statistics_.SetPipelined(options_.replay.pipeline > 0);
  // The document records the rows inserted, for their removal (-remove-copies).
  if (options_.report.summary_json) {
    std::vector<metrics::RowRecord::ElementKey> keys;
    for (const Element& element : options_.replay.ElementsOrDefault()) {
      keys.push_back({.ne_type = element.type, .ne_id = element.id});
    }
    statistics_.RecordRows(std::move(keys), static_cast<size_t>(options_.replay.workers));
  }
}

std::vector<Element> Run::TakeElements() {
  // As ElementsOrDefault, with the lists' entries moved rather than copied.
  ReplayOptions& replay = options_.replay;
  // Counted before anything is moved, with one place more for the default element: 2 named
  // elements and lists of 3 and 5 reserve 11.
  size_t count = replay.elements.size();
  for (const ElementList& list : replay.element_lists) count += list.entries.size();
  std::vector<Element> all;
  all.reserve(count + 1);
  // Copied, not moved: the description made by StartMonitor still reads the named elements from
  // the options.
  all = replay.elements;
  for (ElementList& list : replay.element_lists) {
    std::ranges::move(list.entries, std::back_inserter(all));
    list.entries = {};
  }
  // Lists that turn out to hold no entries give an empty result, not the default element.
  if (all.empty() && replay.element_lists.empty()) all.push_back(DefaultElement());
  return all;
}

std::expected<void, std::string> Run::OpenDocument(std::string version) {
  const report::ReportOptions& asked = options_.report;
  // document_ then stays null, which turns WriteDocument and the keeping of the report into
  // no-ops.
  if (!asked.summary_json && !asked.report) return {};
  // Found out now, before any copy, rather than at the end of a long run.
  auto document = report::SummaryDocument::Open(
      {.document = asked.summary_json, .report = asked.report},
      DescriptionOf(options_.replay, std::move(version)), asked.expectations);
  if (!document) return std::unexpected(document.error());
  document_ = std::move(*document);
  return {};
}

std::expected<void, std::string> Run::StartMonitor(std::string version,
                                                   metrics::RunMonitor::Write write) {
  // Without a monitor WriteSummary does nothing either, so the plain replay ends without a
  // summary.
  if (!options_.StopsGently()) return {};
  description_ = DescriptionOf(options_.replay, version);
  // The monitor holds a reference to the statistics and a callback on `this`, so the Run must stay
  // where it is; its deleted copy operations ensure that.
  auto monitor = metrics::RunMonitor::Start(
      metrics::RunMonitor::Settings{
          .visibility = options_.visibility, .version = version, .shard = description_.shard},
      statistics_, [this] { return clock_->Now(); }, std::move(write));
  if (!monitor) return std::unexpected(monitor.error());
  monitor_ = std::move(*monitor);
  return {};
}

void Run::StopCopying() {
  if (options_.StopsGently()) stop_.Request();
}

bool Run::AwaitCopiesInFlight(std::chrono::milliseconds limit) {
  // The plain replay never has its stop requested, so there is nothing to wait for and the answer
  // is true at once.
  if (!options_.StopsGently()) return true;
  return stop_.AwaitEnd(limit);
}

void Run::WriteSummary(report::RunEnding ending) {
  if (monitor_ == nullptr || !options_.Summarised()) return;
  monitor_->Finish([&] {
    // Figures and rows come from one call, so that the summary and the recorded rows tell of the
    // same moment.
    metrics::RunStatistics::SnapshotAndRows taken =
        statistics_.SnapshotWithRows(clock_->Now(), options_.FullReport());
    const metrics::RunSnapshot& snapshot = taken.run;
    if (!options_.FullReport()) return report::FormatRunSummary(snapshot);
    std::optional<report::Verdict> verdict;
    if (!options_.report.expectations.empty()) {
      verdict = report::CheckExpectations(options_.report.expectations, snapshot);
    }
    {
      // Stored as a copy, since `verdict` itself is moved into the report below. The lock covers
      // only this assignment, not the check of the conditions.
      std::lock_guard lock(verdict_mutex_);
      verdict_ = verdict;
    }
    // The rows of thousands of elements are moved along, not copied: the summary is
    // written first, then its report is kept for the document.
    report::RunReport summed{.run = snapshot,
                             .description = description_,
                             .ending = std::move(ending),
                             .verdict = std::move(verdict),
                             .rows = std::move(taken.rows)};
    // The text must be formatted before Keep, which takes `summed` over.
    std::string shown = report::FormatFullRunSummary(summed);
    if (document_ != nullptr) document_->Keep(std::move(summed));
    return shown;
  });
}

// False also while no verdict exists, as before the summary or without -expect, so a caller has to
// ask after WriteSummary.
bool Run::ExpectationFailed() const {
  std::lock_guard lock(verdict_mutex_);
  return verdict_.has_value() && !verdict_->held;
}

bool Run::ExpectationOnFailures() const {
  std::lock_guard lock(verdict_mutex_);
  return verdict_.has_value() && verdict_->bounds_failures;
}

void Run::FailedToStart(std::string reason) {
  std::lock_guard lock(verdict_mutex_);
  // Later reasons are dropped, so the document names the first cause and not what followed from
  // it.
  if (!start_failure_) start_failure_ = std::move(reason);
}

void Run::WriteDocument(int64_t exit_status) {
  if (document_ == nullptr) return;
  report::RunEnding unfinished{.kind = report::RunEnding::Kind::kStartFailed};
  {
    // Locked only to copy the reason; the snapshot and the writing below run without the mutex.
    std::lock_guard lock(verdict_mutex_);
    if (start_failure_) unfinished.error = *start_failure_;
  }
  // A document written from the summary's report needs no figures of the moment.
  metrics::RunStatistics::SnapshotAndRows now;
  if (!document_->HasKept())
    now = statistics_.SnapshotWithRows(clock_->Now(), /*with_series=*/true);
  if (auto written = document_->Write(exit_status, now.run, std::move(now.rows), unfinished);
      !written) {
    // A failed write is only reported: nothing is returned, and the exit status the caller passed
    // in is left as it is.
    platform::WriteStderr("client_robot: " + written.error() + "\n");
  }
}

}  // namespace client_robot::replay
