#pragma once
// The summary of a run given any option of the full report (-stages, -summary-json,
// -expect, -progress-format): the plain summary's figures with the settings, how the run
// ended, the means beside the percentiles, the latency from schedule, the copies of each
// element, each stage, where the database stopped keeping up and the conditions' verdict.
//
//   summary: 120.0 s
//     ended by: the end of the last stage (-stages)
//     settings: elements SMF/SZ_01; workers 16; templates 5; prepare-once off; rate -;
//       stages 2m:20000 from 100/s; count -; duration -
//     copies attempted: 1206000
//     ...
//     latency from schedule: p50 0.52 ms, p90 ..., max 3.10 ms, mean 0.61 ms
//     element SMF/SZ_01: 1206000 inserted, 0 failed, alarm_seq 4 to 1206003
//     stage 1: 2m from 100 to 20000/s: target 10050.0/s, achieved 9012.3/s, 1081476
//       inserted, 0 failed, 124524 let go; from schedule p50 ..., p99 ..., p99.9 ..., max ...
//     breaking point: second 57, target 9512.5/s: 9420 of 9513 slots inserted, 0 let go
//     expect failed=0: held (0)
//     verdict: passed

#include <string>

#include "report/run_description.h"

namespace client_robot::report {

std::string FormatFullRunSummary(const RunReport& report);

// The stage as the summary names it: "2m from 100 to 20000/s", "step to 500/s".
std::string DescribeStage(const metrics::StageSnapshot& stage);

}  // namespace client_robot::report
