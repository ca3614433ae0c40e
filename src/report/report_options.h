#pragma once
// What the command line asked a run to report once it ends, taken apart before anything
// starts:
//   -summary-json PATH    the summary also as one JSON document in a file
//   -report PATH          the summary also as a self-contained HTML page
//   -expect CONDITIONS    conditions on the result (report/expectations.h)

#include <optional>
#include <string>
#include <vector>

#include "report/expectations.h"

namespace client_robot::report {

struct ReportOptions {
  std::optional<std::string> summary_json = std::nullopt;  // the document's path
  std::optional<std::string> report = std::nullopt;        // the page's path
  std::vector<Expectation> expectations = {};

  // Any of them asks for the full report, as -progress-format does: the grown summary, the
  // latency from schedule in the progress lines and metrics.
  bool Any() const {
    return summary_json.has_value() || report.has_value() || !expectations.empty();
  }
};

}  // namespace client_robot::report
