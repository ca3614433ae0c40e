#pragma once
// The summary document's figures of the run over time (version 2): when the copies began,
// the run second by second, the highest rate kept up and the breaking point, and the
// latency histograms' buckets, from which documents of processes run side by side combine
// exactly to the bucket.

#include <nlohmann/json.hpp>

#include "metrics/run_statistics.h"

namespace client_robot::report {

// Adds them to `document`, after the fields it has.
void AddSeriesFigures(nlohmann::ordered_json& document, const metrics::RunSnapshot& run);

// {"count", "sum_seconds", "max_seconds", "buckets": [[low_ns, count], ...]}: the recorded
// durations' buckets (see latency_recorder.h), only those that hold any, ascending.
nlohmann::ordered_json HistogramJson(const metrics::LatencySnapshot& latency,
                                     std::chrono::nanoseconds sum);

}  // namespace client_robot::report
