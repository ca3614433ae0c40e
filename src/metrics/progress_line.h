#pragma once
// The line a person reads about a run on standard error once an interval: a pure function
// of snapshots.
//
//   progress: 10.0 s, 2301.5 copies/s, 0 failed, latency p50 0.41 ms p99 0.93 ms max 3.10 ms, 1
//   connection
//
// A paced run adds ", behind schedule p99 0.05 ms".

#include <chrono>
#include <optional>
#include <string>

#include "metrics/run_statistics.h"

namespace client_robot::metrics {

// The interval from `before` to `now`: its inserted copies per second, failed copies, the
// latency of its copies' insert transactions (with `interval_max` as their largest), and
// the connections opened since the run started. No line end.
std::string FormatProgressLine(const RunSnapshot& now, const RunSnapshot& before,
                               const RunStatistics::IntervalMax& interval_max);

// "0.41 ms", or "-" for none.
std::string FormatMilliseconds(std::optional<std::chrono::nanoseconds> duration);

}  // namespace client_robot::metrics
