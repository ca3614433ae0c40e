#pragma once
// The summary a person reads on standard error at the end of a run: one block of
// "name: value" lines, a pure function of the run's snapshot.

#include <string>

#include "metrics/run_statistics.h"

namespace client_robot::report {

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
std::string FormatRunSummary(const metrics::RunSnapshot& run);

// The lines under "copies failed:" of the summary: each kind of failure and its first reason.
std::string FormatFailureLines(const metrics::RunSnapshot& run);

}  // namespace client_robot::report
