#include "replay/run.h"

#include <utility>
#include <vector>

namespace client_robot::replay {
namespace {

std::vector<std::string> ElementNames(const ReplayOptions& options) {
  std::vector<std::string> names;
  for (const Element& element : options.ElementsOrDefault()) {
    names.push_back(element.type + "/" + element.id);
  }
  return names;
}

}  // namespace

Run::Run(RunOptions options, std::unique_ptr<ReplayClock> clock)
    : options_(std::move(options)),
      clock_(std::move(clock)),
      statistics_(ElementNames(options_.replay), options_.replay.rate.has_value(),
                  std::chrono::system_clock::now(), clock_->Now()),
      stop_(*clock_) {
  statistics_.SetWorkers(options_.replay.workers);
  statistics_.SetPipelined(options_.replay.pipeline > 0);
}

std::expected<void, std::string> Run::StartMonitor(std::string version,
                                                   metrics::RunMonitor::Write write) {
  if (!options_.StopsGently()) return {};
  auto monitor = metrics::RunMonitor::Start(
      metrics::RunMonitor::Settings{.visibility = options_.visibility,
                                    .version = std::move(version)},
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

void Run::WriteSummary() {
  if (monitor_ != nullptr && options_.Summarised()) monitor_->Finish();
}

}  // namespace client_robot::replay
