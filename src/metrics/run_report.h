#pragma once
// The lines a person reads about a run on standard error: a progress line per interval
// and the summary at its end. Pure functions of snapshots.
//
//   progress: 10.0 s, 2301.5 copies/s, 0 failed, latency p50 0.41 ms p99 0.93 ms max 3.10 ms, 1
//   connection
//
// A paced run adds ", behind schedule p99 0.05 ms". The summary is one block of
// "name: value" lines (see FormatRunSummary).

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "metrics/run_statistics.h"

namespace client_robot::metrics {

// The interval from `before` to `now`: its inserted copies per second, failed copies, the
// latency of its copies' insert transactions (with `interval_max` as their largest), and
// the connections opened since the run started. No line end.
std::string FormatProgressLine(const RunSnapshot& now, const RunSnapshot& before,
                               const RunStatistics::IntervalMax& interval_max);

// The whole run, one line end after each line:
//   summary: 60.0 s
//     copies attempted: 138090
//     copies inserted: 138088
//     copies failed: 2
//       server error 1146: 1
//         first: Error 1146 (42S02): Table 'pexaro_db.alarm' doesn't exist
//       connection lost: 1
//         first: invalid connection
//     copies in doubt: 1                    (pipelined runs: failed, yet perhaps stored)
//     slots let go: 0                       (paced runs)
//     copies/s: 2301.5                      (counted from the first copy)
//     latency: p50 0.41 ms, p90 0.60 ms, p99 0.93 ms, p99.9 1.80 ms, max 3.10 ms
//     behind schedule: p50 0.02 ms, p99 0.05 ms, max 0.90 ms   (paced runs)
//     element SMF/SZ_01: alarm_seq 1001 to 139090
std::string FormatRunSummary(const RunSnapshot& run);

// The lines under "copies failed:" of the summary: each kind of failure and its first reason.
std::string FormatFailureLines(const RunSnapshot& run);
// "0.41 ms", or "-" for none.
std::string FormatMilliseconds(std::optional<std::chrono::nanoseconds> duration);

}  // namespace client_robot::metrics
