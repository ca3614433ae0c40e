#pragma once
// A progress record for a machine reader (-progress-format json): the figures of the
// progress line as one JSON object on one line, durations in seconds, rates in copies per
// second, a figure the interval does not have as null:
//
//   {"elapsed_seconds":10.0,"interval_seconds":1.0,"rate":2301.5,"inserted":138088,
//    "failed":0,"interval_failed":0,"latency_seconds":{"p50":0.00041,"p99":0.00093,
//    "max":0.0031},"connections":1,"slots_let_go":0,"schedule_delay_p99_seconds":...,
//    "latency_from_schedule_seconds":{...},"target_rate":2500.0}

#include <string>

#include "metrics/run_statistics.h"

namespace client_robot::metrics {

// The interval from `before` to `now`, as FormatProgressLine takes it. No line end.
std::string FormatProgressRecord(const RunSnapshot& now, const RunSnapshot& before,
                                 const RunStatistics::IntervalMax& interval_max);

}  // namespace client_robot::metrics
