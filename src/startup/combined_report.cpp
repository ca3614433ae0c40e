#include "startup/combined_report.h"

#include "metrics/combined_documents.h"
#include "metrics/expectations.h"
#include "metrics/full_summary.h"
#include "metrics/summary_json.h"
#include "platform/console.h"
#include "replay/replay.h"

namespace client_robot {

int ReportCombinedDocuments(const std::vector<std::string>& paths,
                            const metrics::VisibilityOptions& visibility) {
  auto combined = metrics::CombineDocuments(paths);
  if (!combined) {
    platform::WriteStderr("client_robot: -from: " + combined.error() + "\n");
    return 2;
  }
  std::optional<metrics::Verdict> verdict;
  if (!visibility.expectations.empty()) {
    verdict = metrics::CheckExpectations(visibility.expectations, combined->run);
  }
  const metrics::RunReport report{.run = combined->run,
                                  .description = combined->description,
                                  .ending = combined->ending,
                                  .verdict = verdict};
  platform::WriteStderr(metrics::FormatFullRunSummary(report));
  for (const std::string& collision : combined->collisions) {
    platform::WriteStderr("client_robot: -from: collision: element " + collision + "\n");
  }
  if (visibility.summary_json) {
    if (auto written =
            metrics::WriteSummaryJson(*visibility.summary_json, metrics::RenderSummaryJson(report));
        !written) {
      platform::WriteStderr("client_robot: -summary-json: " + written.error() + "\n");
      return 2;
    }
  }
  if (!combined->collisions.empty()) return replay::kCollisionStatus;
  if (verdict && !verdict->held) return replay::kExpectationFailedStatus;
  if (combined->run.Failed() > 0 && !(verdict && verdict->bounds_failures)) {
    return replay::kSomeCopiesFailedStatus;
  }
  return 0;
}

}  // namespace client_robot
