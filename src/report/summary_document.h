#pragma once
// The -summary-json document of one process, and the -report page made from it. However the process
// ends (its run's end, a termination request, a start that failed), the document at PATH is then
// this process's and tells its exit status: the report the run's summary showed, or, for a run that
// never summed itself up, what it had recorded and why it could not go on. Written once, whole
// (report/summary_json.h); safe from any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "metrics/run_statistics.h"
#include "report/expectations.h"
#include "report/run_description.h"

namespace client_robot::report {

class SummaryDocument {
 public:
  // Where the document goes (-summary-json) and where its page goes (-report); either may
  // be left out.
  struct Paths {
    std::optional<std::string> document = std::nullopt;
    std::optional<std::string> report = std::nullopt;
  };
  // Once each file can be written (its temporary file made and removed); the error is the
  // whole reason, naming the option. `expectations` are the run's conditions (-expect).
  static std::expected<std::unique_ptr<SummaryDocument>, std::string> Open(
      Paths paths, RunDescription description, std::vector<Expectation> expectations);
  SummaryDocument(const SummaryDocument&) = delete;
  SummaryDocument& operator=(const SummaryDocument&) = delete;

  // The run's report as its summary showed it, for the document; only the first is kept.
  void Keep(RunReport report);
  // True once a report is kept: the document is then written from it, and the run's
  // figures of the moment are not needed.
  bool HasKept() const;
  // Writes the document with `exit_status`, once: later calls do nothing. Without a kept
  // report it tells `now` (and `rows`, its record of rows), ended by `unfinished`, with
  // none of the conditions held: a run that could not go on has shown none of them. The error is
  // the whole reason, naming the option of the file that could not be written.
  std::expected<void, std::string> Write(int64_t exit_status, const metrics::RunSnapshot& now,
                                         std::optional<metrics::RecordedRows> rows,
                                         const RunEnding& unfinished);

 private:
  SummaryDocument(Paths paths, RunDescription description, std::vector<Expectation> expectations);

  const Paths paths_;
  const RunDescription description_;
  const std::vector<Expectation> expectations_;
  mutable std::mutex mutex_;
  struct Kept {
    metrics::RunSnapshot run;
    RunEnding ending;
    std::optional<Verdict> verdict;
    std::optional<metrics::RecordedRows> rows;
  };
  std::optional<Kept> kept_;
  bool written_ = false;
};

}  // namespace client_robot::report
