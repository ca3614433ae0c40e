/*
 * Shows a run's statistics through a progress thread and a metrics endpoint, and writes the
 * closing summary. Start sets up the parts and hands the monitor over only if each succeeded; the
 * destructor stops them. output_mutex_ guards the order of what is written and finished_,
 * progress_mutex_ guards the stop flag, and the two are never held together.
 */
#include "metrics/run_monitor.h"

#include <algorithm>

#include "metrics/full_summary.h"
#include "metrics/progress_json.h"
#include "metrics/prometheus_text.h"
#include "metrics/run_report.h"
#include "metrics/summary_json.h"
#include "platform/console.h"
#include "platform/process_usage.h"

namespace client_robot::metrics {

RunMonitor::RunMonitor(Settings settings, RunStatistics& statistics, Now now, Write write)
    : settings_(std::move(settings)),
      statistics_(statistics),
      now_(std::move(now)),
      write_(write ? std::move(write) : Write([](std::string_view text) {
        platform::WriteStderr(std::string(text));
      })) {}

std::expected<std::unique_ptr<RunMonitor>, std::string> RunMonitor::Start(Settings settings,
                                                                          RunStatistics& statistics,
                                                                          Now now, Write write) {
  // The constructor is private, out of reach of make_unique. On an early return the destructor
  // runs on a half-started monitor, hence its checks for a missing thread or endpoint.
  std::unique_ptr<RunMonitor> monitor(
      new RunMonitor(std::move(settings), statistics, std::move(now), std::move(write)));
  // The callbacks below capture the object on the heap, which stays put when the unique_ptr is
  // returned.
  RunMonitor& self = *monitor;
  if (const auto& path = self.settings_.visibility.summary_json) {
    // Found out now, before any copy, rather than at the end of a long run.
    if (auto usable = CheckSummaryJsonPath(*path); !usable) {
      return std::unexpected("-summary-json: " + usable.error());
    }
  }
  if (self.settings_.visibility.metrics) {
    auto endpoint = MetricsEndpoint::Start(*self.settings_.visibility.metrics, [&self] {
      return RenderPrometheusText(self.statistics_.Snapshot(self.now_()), self.settings_.version,
                                  platform::ReadProcessUsage());
    });
    if (!endpoint) return std::unexpected("-metrics: " + endpoint.error());
    self.endpoint_ = std::move(*endpoint);
  }
  // Started last, after the steps that can fail.
  if (self.settings_.visibility.progress) {
    self.progress_ = std::thread([&self] { self.WriteProgress(); });
  }
  return monitor;
}

RunMonitor::~RunMonitor() {
  {
    // Set under the mutex, so that the thread cannot check the flag, miss the notification and
    // then sleep on.
    std::lock_guard lock(progress_mutex_);
    progress_stop_ = true;
  }
  progress_wake_.notify_all();
  if (progress_.joinable()) progress_.join();
  if (endpoint_) endpoint_->Stop();
}

void RunMonitor::WriteProgress() {
  const std::chrono::nanoseconds interval = *settings_.visibility.progress;
  // The lines are due on the steady clock; what they show is read on the run's clock.
  const auto start = std::chrono::steady_clock::now();
  // The maximum gathered so far is taken and dropped, so that the first line starts from this
  // snapshot.
  RunSnapshot before = statistics_.Snapshot(now_());
  (void)statistics_.TakeIntervalMax();
  // Lines are due at whole multiples of the interval from the start, so they do not drift.
  for (int64_t tick = 1;; ++tick) {
    {
      std::unique_lock lock(progress_mutex_);
      // True means stop; false means that the line is due.
      if (progress_wake_.wait_until(lock, start + tick * interval,
                                    [this] { return progress_stop_; })) {
        return;
      }
    }
    const auto at = std::chrono::steady_clock::now();
    // Lines that could not be written in time (standard error blocked) are not made up.
    tick = std::max(tick, static_cast<int64_t>((at - start) / interval));
    RunSnapshot now = statistics_.Snapshot(now_());
    const RunStatistics::IntervalMax interval_max = statistics_.TakeIntervalMax();
    const std::string line = (settings_.visibility.progress_format == ProgressFormat::kJson
                                  ? FormatProgressRecord(now, before, interval_max)
                                  : FormatProgressLine(now, before, interval_max)) +
                             "\n";
    {
      std::lock_guard lock(output_mutex_);
      // Finish may have run while this line was being formatted; the line is then dropped.
      if (finished_) return;
      write_(line);
    }
    before = std::move(now);
  }
}

// An empty result has several causes: an earlier call, a short report, or no expectations to
// check.
std::optional<Verdict> RunMonitor::Finish(RunEnding ending) {
  std::optional<Verdict> verdict;
  {
    std::lock_guard lock(output_mutex_);
    if (finished_) return std::nullopt;
    finished_ = true;
    // The verdict, the text and the JSON all come from this one snapshot, so they agree.
    const RunSnapshot snapshot = statistics_.Snapshot(now_(), settings_.full_report);
    if (!settings_.full_report) {
      write_(FormatRunSummary(snapshot));
    } else {
      const VisibilityOptions& visibility = settings_.visibility;
      if (!visibility.expectations.empty()) {
        verdict = CheckExpectations(visibility.expectations, snapshot);
      }
      const RunReport report{.run = snapshot,
                             .description = settings_.description,
                             .ending = std::move(ending),
                             .verdict = verdict};
      write_(FormatFullRunSummary(report));
      if (visibility.summary_json) {
        // A failed write is reported after the summary and leaves the verdict unchanged.
        if (auto written = WriteSummaryJson(*visibility.summary_json, RenderSummaryJson(report));
            !written) {
          write_("client_robot: -summary-json: " + written.error() + "\n");
        }
      }
    }
  }
  {
    // Only wakes the progress thread; the destructor joins it.
    std::lock_guard lock(progress_mutex_);
    progress_stop_ = true;
  }
  progress_wake_.notify_all();
  return verdict;
}

}  // namespace client_robot::metrics
