#include "replay/run.h"

#include <utility>
#include <vector>

#include "platform/console.h"
#include "replay/stage_list.h"
#include "report/full_summary.h"
#include "report/run_summary.h"

namespace client_robot::replay {
namespace {

std::vector<std::string> ElementNames(const ReplayOptions& options) {
  std::vector<std::string> names;
  for (const Element& element : options.ElementsOrDefault()) {
    names.push_back(element.type + "/" + element.id);
  }
  return names;
}

metrics::ScheduleFigures FiguresOf(const RunOptions& options) {
  const ReplayOptions& replay = options.replay;
  if (!options.FullReport() || !replay.Paced()) return {};
  return metrics::ScheduleFigures{.latency_from_schedule = true,
                                  .rate = replay.stages.empty() ? replay.rate : std::nullopt,
                                  .count = replay.count,
                                  .stages = replay.Shape()};
}

report::RunDescription DescriptionOf(const ReplayOptions& options, std::string version) {
  return report::RunDescription{.version = std::move(version),
                                .elements = ElementNames(options),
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

Run::Run(RunOptions options, std::unique_ptr<ReplayClock> clock)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      statistics_(ElementNames(options_.replay), options_.replay.Paced(),
                  std::chrono::system_clock::now(), clock_->Now(), FiguresOf(options_)),
      stop_(*clock_) {
  statistics_.SetWorkers(options_.replay.workers);
  statistics_.SetPipelined(options_.replay.pipeline > 0);
}

std::expected<void, std::string> Run::OpenDocument(std::string version) {
  const report::ReportOptions& asked = options_.report;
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
  if (!options_.StopsGently()) return {};
  description_ = DescriptionOf(options_.replay, version);
  auto monitor = metrics::RunMonitor::Start(
      metrics::RunMonitor::Settings{.visibility = options_.visibility, .version = version},
      statistics_, [this] { return clock_->Now(); }, std::move(write));
  if (!monitor) return std::unexpected(monitor.error());
  monitor_ = std::move(*monitor);
  return {};
}

void Run::StopCopying() {
  if (options_.StopsGently()) stop_.Request();
}

bool Run::AwaitCopiesInFlight(std::chrono::milliseconds limit) {
  if (!options_.StopsGently()) return true;
  return stop_.AwaitEnd(limit);
}

void Run::WriteSummary(report::RunEnding ending) {
  if (monitor_ == nullptr || !options_.Summarised()) return;
  monitor_->Finish([&](const metrics::RunSnapshot& snapshot) {
    if (!options_.FullReport()) return report::FormatRunSummary(snapshot);
    std::optional<report::Verdict> verdict;
    if (!options_.report.expectations.empty()) {
      verdict = report::CheckExpectations(options_.report.expectations, snapshot);
    }
    const report::RunReport summed{.run = snapshot,
                                   .description = description_,
                                   .ending = std::move(ending),
                                   .verdict = verdict};
    if (document_ != nullptr) document_->Keep(summed);
    {
      std::lock_guard lock(verdict_mutex_);
      verdict_ = std::move(verdict);
    }
    return report::FormatFullRunSummary(summed);
  });
}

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
  if (!start_failure_) start_failure_ = std::move(reason);
}

void Run::WriteDocument(int64_t exit_status) {
  if (document_ == nullptr) return;
  report::RunEnding unfinished{.kind = report::RunEnding::Kind::kStartFailed};
  {
    std::lock_guard lock(verdict_mutex_);
    if (start_failure_) unfinished.error = *start_failure_;
  }
  if (auto written = document_->Write(exit_status, statistics_.Snapshot(clock_->Now()), unfinished);
      !written) {
    platform::WriteStderr("client_robot: " + written.error() + "\n");
  }
}

}  // namespace client_robot::replay
