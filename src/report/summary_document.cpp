/*
 * Holds what one process needs to write its summary document and the optional page, and writes
 * them at most once. Open checks the paths before the run, Keep stores the first finished report,
 * and Write picks between that report and the figures its caller passes in. One mutex guards the
 * kept report and the written flag, so a summary and a termination arriving together cannot both
 * produce the files.
 */
#include "report/summary_document.h"

#include <utility>

#include "report/html_report.h"
#include "report/summary_json.h"

namespace client_robot::report {

using metrics::RunSnapshot;
namespace {

// The conditions of a run that ended before its summary: none was shown to hold.
std::optional<Verdict> NoneHeld(const std::vector<Expectation>& expectations) {
  // A run without conditions gets no verdict, which the document shows as null, rather than a
  // failed verdict with an empty list.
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

SummaryDocument::SummaryDocument(Paths paths, RunDescription description,
                                 std::vector<Expectation> expectations)
    : paths_(std::move(paths)),
      description_(std::move(description)),
      expectations_(std::move(expectations)) {}

// Checks the paths before anything is built, so a path that cannot be written is reported at the
// start and not after a long run. The document's path is checked first, and the first failure is
// the one returned.
std::expected<std::unique_ptr<SummaryDocument>, std::string> SummaryDocument::Open(
    Paths paths, RunDescription description, std::vector<Expectation> expectations) {
  if (paths.document) {
    if (auto usable = CheckSummaryJsonPath(*paths.document); !usable) {
      return std::unexpected("-summary-json: " + usable.error());
    }
  }
  if (paths.report) {
    if (auto usable = CheckSummaryJsonPath(*paths.report); !usable) {
      return std::unexpected("-report: " + usable.error());
    }
  }
  // Plain new, because the constructor is private and std::make_unique could not reach it.
  return std::unique_ptr<SummaryDocument>(
      new SummaryDocument(std::move(paths), std::move(description), std::move(expectations)));
}

// Takes the parts that Write cannot supply itself. The report's own description and exit status
// are dropped: Write uses the description given to Open and the exit status it is called with.
void SummaryDocument::Keep(RunReport report) {
  std::lock_guard lock(mutex_);
  if (kept_) return;
  kept_.emplace(Kept{.run = std::move(report.run),
                     .ending = std::move(report.ending),
                     .verdict = std::move(report.verdict),
                     .rows = std::move(report.rows)});
}

bool SummaryDocument::HasKept() const {
  std::lock_guard lock(mutex_);
  return kept_.has_value();
}

std::expected<void, std::string> SummaryDocument::Write(int64_t exit_status, const RunSnapshot& now,
                                                        std::optional<metrics::RecordedRows> rows,
                                                        const RunEnding& unfinished) {
  // Held until the files are written, so a second caller waits for the first to finish and then
  // finds written_ set.
  std::lock_guard lock(mutex_);
  if (written_) return {};
  // Set before the attempt: a failed write is reported to this caller only and is not tried again.
  // It also keeps the moved-from contents of kept_ from being read a second time.
  written_ = true;
  // Written once: what was kept is moved into the document's report, not copied.
  const RunReport report = kept_ ? RunReport{.run = std::move(kept_->run),
                                             .description = description_,
                                             .ending = std::move(kept_->ending),
                                             .verdict = std::move(kept_->verdict),
                                             .exit_status = exit_status,
                                             .rows = std::move(kept_->rows)}
                                 : RunReport{.run = now,
                                             .description = description_,
                                             .ending = unfinished,
                                             .verdict = NoneHeld(expectations_),
                                             .exit_status = exit_status,
                                             .rows = std::move(rows)};
  if (!paths_.report) {
    // The document alone: written as it is made, in pieces.
    if (!paths_.document) return {};
    auto written = WriteSummaryJson(*paths_.document, report);
    if (!written) return std::unexpected("-summary-json: " + written.error());
    return {};
  }
  // The page needs the whole text, so here it is rendered once in memory and both files come from
  // the same string.
  const std::string document = RenderSummaryJson(report);
  std::string errors;
  // A failure here does not stop the page. When both fail, the two reasons are joined with "; ",
  // each after its option's name.
  if (paths_.document) {
    if (auto written = WriteSummaryJson(*paths_.document, document); !written) {
      errors = "-summary-json: " + written.error();
    }
  }
  {
    // The page is made from the document alone, as it is from a document kept.
    auto page = report::RenderHtmlReport(document);
    auto written = page ? WriteSummaryJson(*paths_.report, *page)
                        : std::expected<void, std::string>(std::unexpect, page.error());
    if (!written) errors += (errors.empty() ? "" : "; ") + ("-report: " + written.error());
  }
  if (!errors.empty()) return std::unexpected(errors);
  return {};
}

}  // namespace client_robot::report
