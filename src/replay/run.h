#pragma once
// One run of the program: what the command line asked of it, the figures recorded of its
// copies, the clock its schedule keeps and its stop. Built in main and passed down; a
// termination request reaches the run only through the object main hands it.

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/metrics_options.h"
#include "metrics/run_monitor.h"
#include "metrics/run_statistics.h"
#include "replay/replay_clock.h"
#include "replay/replay_options.h"
#include "replay/run_stop.h"
#include "report/expectations.h"
#include "report/report_options.h"
#include "report/summary_document.h"

namespace client_robot::replay {

struct RunOptions {
  ReplayOptions replay;
  metrics::VisibilityOptions visibility;
  report::ReportOptions report;

  // A run with any replay, visibility or report option stops gently when asked to: no copy
  // starts any more and those in flight may end. The plain replay is ended where it stands.
  bool StopsGently() const { return replay.Controlled() || Shown(); }
  // The runs that get a summary: those asked to be shown and the bounded ones. The replay
  // options alone keep a run stopped by a termination request silent.
  bool Summarised() const { return Shown() || replay.Bounded(); }
  // The runs that get the full report (report/full_summary.h) and, with a rate, count
  // the latency from schedule: those with stages or a report option.
  bool FullReport() const {
    return visibility.FullReport() || report.Any() || !replay.stages.empty();
  }

 private:
  bool Shown() const { return visibility.Any() || report.Any(); }
};

class Run {
 public:
  // Nothing is shown until StartMonitor.
  Run(RunOptions options, std::unique_ptr<ReplayClock> clock);
  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  // With -summary-json: finds the document's path usable; from now on the process leaves
  // a document there at every exit (WriteDocument). The error is the whole reason.
  std::expected<void, std::string> OpenDocument(std::string version);
  // Starts what the options ask to be shown (progress lines, the metrics endpoint), on
  // standard error unless `write` is given; nothing for a run that shows nothing. The
  // error is the whole reason, naming the option.
  std::expected<void, std::string> StartMonitor(std::string version,
                                                metrics::RunMonitor::Write write = {});

  const RunOptions& options() const { return options_; }
  // The names and patterns that the start turns into the run's elements (the options'
  // ElementsOrDefault), taken once: the lists' entries are moved out of the options, which
  // keep the lists' paths, so that a list of thousands is not held beside the elements
  // chosen from it.
  std::vector<Element> TakeElements();
  ReplayClock& clock() { return *clock_; }
  metrics::RunStatistics& statistics() { return statistics_; }
  RunStop& stop() { return stop_; }

  // The steps by which a termination request ends a run, from any thread. Each does
  // nothing to the plain replay, which is ended where it stands.
  // No copy starts from now on.
  void StopCopying();
  // Waits, `limit` at most, until no copy is in flight; true when none is.
  bool AwaitCopiesInFlight(std::chrono::milliseconds limit);
  // Writes the summary when the run has one (see RunOptions::Summarised); only the first
  // call writes it. Also how a run ended by its count or duration is summed up. `ending`
  // tells the full report how the run ended.
  void WriteSummary(report::RunEnding ending = {});
  // After the summary of a run with -expect: whether a condition was not held, and whether
  // one is on the failed copies.
  bool ExpectationFailed() const;
  bool ExpectationOnFailures() const;

  // Why the run could not copy, as the log says it: the document tells it. The first only.
  void FailedToStart(std::string reason);
  // At every exit of the process once the run exists, `exit_status` being the process's
  // own: writes the -summary-json document, once (later calls do nothing). A run that did
  // not sum itself up is told as a start that failed.
  void WriteDocument(int64_t exit_status);

 private:
  RunOptions options_;  // changed only by TakeElements
  const std::unique_ptr<ReplayClock> clock_;
  metrics::RunStatistics statistics_;
  RunStop stop_;
  report::RunDescription description_;                 // the settings, once the monitor started
  std::unique_ptr<report::SummaryDocument> document_;  // with -summary-json or -report
  std::unique_ptr<metrics::RunMonitor> monitor_;       // none while nothing is shown
  mutable std::mutex verdict_mutex_;          // the summary may be written on a request's thread
  std::optional<report::Verdict> verdict_;    // once the summary of -expect was written
  std::optional<std::string> start_failure_;  // guarded by verdict_mutex_
};

}  // namespace client_robot::replay
