#pragma once
// -from: the combined result of summary documents instead of a run. Nothing connects to a
// database; the summary goes to standard error, and -summary-json, -report and -expect act
// on the combined run as on a run of its own.

#include <string>
#include <vector>

#include "report/report_options.h"

namespace client_robot {

// Combines the documents at `paths` and reports them. Returns the exit status a run with
// these figures would have: 2 when a document cannot be read (or the combined document or
// page cannot be written), 5 when an element is in more than one document, 6 when a
// condition did not hold, 3 when copies failed and no condition is on the failed ones, else
// 0.
int ReportCombinedDocuments(const std::vector<std::string>& paths,
                            const report::ReportOptions& asked);

}  // namespace client_robot
