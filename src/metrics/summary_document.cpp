/*
 * Keeps a run's path, description and expectations from the start, so that a JSON summary can be
 * written whichever way the run ends. Open checks the path, Keep stores the report of a finished
 * run, and Write renders that report or, if there is none, one built from the figures its caller
 * passes. Keep and Write share one mutex, and each takes effect once.
 */
#include "metrics/summary_document.h"

#include <utility>

#include "metrics/summary_json.h"

namespace client_robot::metrics {
namespace {

// The conditions of a run that ended before its summary: none was shown to hold.
std::optional<Verdict> NoneHeld(const std::vector<Expectation>& expectations) {
  // No conditions means no verdict at all, which the document shows as null rather than as passed
  // or failed.
  if (expectations.empty()) return std::nullopt;
  Verdict verdict;
  verdict.held = false;
  for (const Expectation& expectation : expectations) {
    ExpectationResult result;
    result.expectation = expectation;
    result.held = false;
    verdict.results.push_back(std::move(result));
  }
  return verdict;
}

}  // namespace

SummaryDocument::SummaryDocument(std::string path, RunDescription description,
                                 std::vector<Expectation> expectations)
    : path_(std::move(path)),
      description_(std::move(description)),
      expectations_(std::move(expectations)) {}

std::expected<std::unique_ptr<SummaryDocument>, std::string> SummaryDocument::Open(
    std::string path, RunDescription description, std::vector<Expectation> expectations) {
  // Checked before the strings are moved from, and a refused path yields no object.
  if (auto usable = CheckSummaryJsonPath(path); !usable) return std::unexpected(usable.error());
  return std::unique_ptr<SummaryDocument>(
      new SummaryDocument(std::move(path), std::move(description), std::move(expectations)));
}

void SummaryDocument::Keep(const RunReport& report) {
  std::lock_guard lock(mutex_);
  // The first report wins; a later one is dropped without a word.
  if (kept_) return;
  // The description and exit status are not stored: Write takes the one from description_ and the
  // other from its caller.
  kept_.emplace(Kept{
      .run = report.run, .ending = report.ending, .verdict = report.verdict, .rows = report.rows});
}

std::expected<void, std::string> SummaryDocument::Write(int64_t exit_status, const RunSnapshot& now,
                                                        std::optional<RecordedRows> rows,
                                                        const RunEnding& unfinished) {
  std::lock_guard lock(mutex_);
  if (written_) return {};
  // Set before the attempt, so only the first call touches the file, whatever its outcome.
  written_ = true;
  // With a kept report, `now`, `rows` and `unfinished` are ignored and only the exit status comes
  // from the caller. Keep must therefore run before Write to have a say in the file.
  const RunReport report = kept_ ? RunReport{.run = kept_->run,
                                             .description = description_,
                                             .ending = kept_->ending,
                                             .verdict = kept_->verdict,
                                             .exit_status = exit_status,
                                             .rows = kept_->rows}
                                 : RunReport{.run = now,
                                             .description = description_,
                                             .ending = unfinished,
                                             .verdict = NoneHeld(expectations_),
                                             .exit_status = exit_status,
                                             .rows = std::move(rows)};
  return WriteSummaryJson(path_, RenderSummaryJson(report));
}

}  // namespace client_robot::metrics
