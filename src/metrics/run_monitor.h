#pragma once
// What a person sees of a run's statistics: a progress line on standard error every
// interval (-progress), the summary at its end, and the metrics endpoint (-metrics).
// The workers record into the statistics; everything here runs on threads of its own and
// only reads, so that nothing shown can slow the copies down.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "metrics/metrics_endpoint.h"
#include "metrics/metrics_options.h"
#include "metrics/run_description.h"
#include "metrics/run_statistics.h"
#include "metrics/summary_document.h"

namespace client_robot::metrics {

class RunMonitor {
 public:
  struct Settings {
    VisibilityOptions visibility;
    std::string version;  // shown by client_robot_build_info
    // The full summary (metrics/full_summary.h) in place of the plain one, which then
    // tells of `description`.
    bool full_report = false;
    RunDescription description = {};
    // With -summary-json: the document the full summary's report goes to. It must outlive
    // the monitor; the process writes it at its end.
    SummaryDocument* document = nullptr;
  };
  // The time of the run's clock, which the statistics were started on.
  using Now = std::function<RunStatistics::SteadyClock::time_point()>;
  // Writes one or more whole lines; standard error unless a test gives its own.
  using Write = std::function<void(std::string_view)>;

  // Binds the metrics endpoint when asked for and starts the progress lines, which show
  // `statistics` (it must outlive the monitor). The error is the whole reason, naming the
  // option: "-metrics: cannot listen on ...".
  static std::expected<std::unique_ptr<RunMonitor>, std::string> Start(Settings settings,
                                                                       RunStatistics& statistics,
                                                                       Now now, Write write = {});
  // Ends the progress lines and the endpoint.
  ~RunMonitor();
  RunMonitor(const RunMonitor&) = delete;
  RunMonitor& operator=(const RunMonitor&) = delete;

  // Writes the summary of the run as recorded now, once: later calls do nothing. No
  // progress line follows it. Safe from any thread. With -summary-json the report is kept
  // for the document; with -expect the verdict is returned (none from the later calls).
  std::optional<Verdict> Finish(RunEnding ending = {});

 private:
  RunMonitor(Settings settings, RunStatistics& statistics, Now now, Write write);
  void WriteProgress();

  const Settings settings_;
  RunStatistics& statistics_;
  const Now now_;
  const Write write_;
  std::unique_ptr<MetricsEndpoint> endpoint_;

  // Held while a line is written, so that the summary is the last of them.
  std::mutex output_mutex_;
  bool finished_ = false;

  std::mutex progress_mutex_;
  std::condition_variable progress_wake_;
  bool progress_stop_ = false;
  std::thread progress_;
};

}  // namespace client_robot::metrics
