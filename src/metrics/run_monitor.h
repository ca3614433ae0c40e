#pragma once
// What a person sees of a run's statistics while it goes on: a progress line on standard
// error every interval (-progress) and the metrics endpoint (-metrics); the summary that
// its owner gives at the end is the last line it writes.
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
#include "metrics/run_statistics.h"

namespace client_robot::metrics {

class RunMonitor {
 public:
  struct Settings {
    VisibilityOptions visibility;
    std::string version;  // shown by client_robot_build_info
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

  // The summary of the run as recorded in `snapshot`: whole lines.
  using Summary = std::function<std::string(const RunSnapshot& snapshot)>;
  // Writes the summary of the run as recorded now, once: later calls do nothing and give
  // false. No progress line follows it. Safe from any thread.
  bool Finish(const Summary& summary);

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
