#pragma once
// The run's figures in the Prometheus text exposition format, version 0.0.4: one pure
// function of a snapshot, so that what a scrape shows is exactly what was recorded.

#include <optional>
#include <string>
#include <string_view>

#include "metrics/run_statistics.h"
#include "platform/process_usage.h"

namespace client_robot::metrics {

// The Content-Type of the format.
inline constexpr std::string_view kPrometheusTextContentType =
    "text/plain; version=0.0.4; charset=utf-8";

// A label value as the format writes it between quotes: backslash, quote and line feed
// escaped.
std::string EscapePrometheusLabelValue(std::string_view value);

// Every metric of the run. The slot and schedule figures appear only in a paced run; an
// element's alarm_seq once a copy of it used one; the process figures when known; the
// shard ("K/N") when the run has one.
std::string RenderPrometheusText(const RunSnapshot& run, std::string_view version,
                                 const std::optional<platform::ProcessUsage>& process,
                                 std::string_view shard = {});

}  // namespace client_robot::metrics
