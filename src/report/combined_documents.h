#pragma once
// Summary documents of processes that ran side by side (shards, hosts, pods), or of one
// old run, read back and combined into one run's figures: counts added exactly, latency
// histograms merged bucket by bucket, the series added by wall-clock second, each element
// once. The result is what the summary, the JSON document and the conditions read.

#include <expected>
#include <string>
#include <vector>

#include "metrics/run_statistics.h"
#include "report/run_description.h"

namespace client_robot::report {

struct CombinedRun {
  metrics::RunSnapshot run;
  RunDescription description;
  RunEnding ending;
  // An element named in more than one document: "SMF/SZ_01 in a.json and b.json".
  std::vector<std::string> collisions;
};

// Reads the documents at `paths` (version 2, as -summary-json writes them) and combines
// them; the reason, naming the document, when one cannot be read or is not such a document.
std::expected<CombinedRun, std::string> CombineDocuments(const std::vector<std::string>& paths);

}  // namespace client_robot::report
