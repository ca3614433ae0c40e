/*
 * Turns summary documents into one result and reports it the way a single run is reported. The
 * documents are combined first, the conditions are checked on the combined figures, and the exit
 * status follows from both, so it is settled before the JSON document that carries it is rendered.
 * The page is made from that JSON text, not from the figures. A failed write does not keep the
 * other output from being tried, but replaces the status by 2.
 */
#include "startup/combined_report.h"

#include <optional>

#include "platform/console.h"
#include "replay/replay.h"
#include "report/combined_documents.h"
#include "report/expectations.h"
#include "report/full_summary.h"
#include "report/html_report.h"
#include "report/summary_json.h"

namespace client_robot {
namespace {

// The status of the combined run, as a run with its figures would end.
int StatusOf(const report::CombinedRun& combined, const std::optional<report::Verdict>& verdict) {
  // The first match decides: with a collision and a condition that did not hold, the status is 5,
  // not 6.
  if (!combined.collisions.empty()) return replay::kCollisionStatus;
  if (verdict && !verdict->held) return replay::kExpectationFailedStatus;
  // A condition that bounds the failures and held has already judged them: 3 failed copies then
  // give 0 instead of 3.
  if (combined.run.Failed() > 0 && !(verdict && verdict->bounds_failures)) {
    return replay::kSomeCopiesFailedStatus;
  }
  return 0;
}

}  // namespace

int ReportCombinedDocuments(const std::vector<std::string>& paths,
                            const report::ReportOptions& asked) {
  auto combined = report::CombineDocuments(paths);
  if (!combined) {
    platform::WriteStderr("client_robot: -from: " + combined.error() + "\n");
    return 2;
  }
  std::optional<report::Verdict> verdict;
  if (!asked.expectations.empty()) {
    verdict = report::CheckExpectations(asked.expectations, combined->run);
  }
  const int status = StatusOf(*combined, verdict);
  const report::RunReport summed{.run = combined->run,
                                 .description = combined->description,
                                 .ending = combined->ending,
                                 .verdict = verdict,
                                 .exit_status = status};
  platform::WriteStderr(report::FormatFullRunSummary(summed));
  for (const std::string& collision : combined->collisions) {
    platform::WriteStderr("client_robot: -from: collision: element " + collision + "\n");
  }
  if (!asked.summary_json && !asked.report) return status;
  const std::string document = report::RenderSummaryJson(summed);
  bool written = true;
  if (asked.summary_json) {
    if (auto kept = report::WriteSummaryJson(*asked.summary_json, document); !kept) {
      platform::WriteStderr("client_robot: -summary-json: " + kept.error() + "\n");
      written = false;
    }
  }
  if (asked.report) {
    auto page = report::RenderHtmlReport(document);
    // A page that could not be rendered becomes a failed write here, so both failures share the
    // message below.
    auto kept = page ? report::WriteSummaryJson(*asked.report, *page)
                     : std::expected<void, std::string>(std::unexpect, page.error());
    if (!kept) {
      platform::WriteStderr("client_robot: -report: " + kept.error() + "\n");
      written = false;
    }
  }
  return written ? status : 2;
}

}  // namespace client_robot
