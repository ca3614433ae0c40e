#include "replay/run.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "replay/stage_list.h"

namespace client_robot::replay {
namespace {

// The names and patterns of -element, the default one when nothing was named.
std::vector<std::string> GivenElementNames(const ReplayOptions& options) {
  std::vector<std::string> names;
  names.reserve(options.elements.size() + 1);
  for (const Element& element : options.elements) names.push_back(element.type + "/" + element.id);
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

metrics::ScheduleFigures FiguresOf(const RunOptions& options) {
  const ReplayOptions& replay = options.replay;
  if (!options.FullReport() || !replay.Paced()) return {};
  return metrics::ScheduleFigures{.latency_from_schedule = true,
                                  .rate = replay.stages.empty() ? replay.rate : std::nullopt,
                                  .count = replay.count,
                                  .stages = replay.Shape()};
}

std::vector<std::string> ListPaths(const ReplayOptions& options) {
  std::vector<std::string> paths;
  paths.reserve(options.element_lists.size());
  for (const ElementList& list : options.element_lists) paths.push_back(list.path);
  return paths;
}

metrics::RunDescription DescriptionOf(const ReplayOptions& options, std::string version) {
  return metrics::RunDescription{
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

Run::Run(RunOptions options, std::unique_ptr<ReplayClock> clock)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      statistics_(ElementNames(options_.replay), options_.replay.Paced(),
                  std::chrono::system_clock::now(), clock_->Now(), FiguresOf(options_)),
      stop_(*clock_) {
  statistics_.SetWorkers(options_.replay.workers);
  statistics_.SetPipelined(options_.replay.pipeline > 0);
}

std::expected<void, std::string> Run::StartMonitor(std::string version,
                                                   metrics::RunMonitor::Write write) {
  if (!options_.StopsGently()) return {};
  auto monitor = metrics::RunMonitor::Start(
      metrics::RunMonitor::Settings{.visibility = options_.visibility,
                                    .version = version,
                                    .full_report = options_.FullReport(),
                                    .description = DescriptionOf(options_.replay, version)},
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

void Run::WriteSummary(metrics::RunEnding ending) {
  if (monitor_ == nullptr || !options_.Summarised()) return;
  if (auto verdict = monitor_->Finish(std::move(ending))) {
    std::lock_guard lock(verdict_mutex_);
    verdict_ = std::move(*verdict);
  }
}

bool Run::ExpectationFailed() const {
  std::lock_guard lock(verdict_mutex_);
  return verdict_.has_value() && !verdict_->held;
}

bool Run::ExpectationOnFailures() const {
  std::lock_guard lock(verdict_mutex_);
  return verdict_.has_value() && verdict_->bounds_failures;
}

}  // namespace client_robot::replay
