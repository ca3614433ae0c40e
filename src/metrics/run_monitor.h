#pragma once
// What a person sees of a run: its statistics, a progress line on standard error every
// interval (-progress), the summary at its end, and the metrics endpoint (-metrics).
// The workers record into Statistics(); everything else runs on threads of its own and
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
    std::vector<std::string> elements;  // TYPE/ID, in the run's order
    bool paced = false;                 // the run has a rate
    int64_t workers = 1;
    std::string version;  // shown by client_robot_build_info
  };
  // Writes one or more whole lines; standard error unless a test gives its own.
  using Write = std::function<void(std::string_view)>;

  // Binds the metrics endpoint when asked for and starts the progress lines. The error is
  // the whole reason, naming the option: "-metrics: cannot listen on ...".
  static std::expected<std::unique_ptr<RunMonitor>, std::string> Start(Settings settings,
                                                                       Write write = {});
  // Ends the progress lines and the endpoint.
  ~RunMonitor();
  RunMonitor(const RunMonitor&) = delete;
  RunMonitor& operator=(const RunMonitor&) = delete;

  RunStatistics& Statistics() { return statistics_; }
  // Writes the summary of the run as recorded now, once: later calls do nothing. No
  // progress line follows it. Safe from any thread.
  void Finish();

 private:
  RunMonitor(Settings settings, Write write);
  void WriteProgress();

  const Settings settings_;
  const Write write_;
  RunStatistics statistics_;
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
