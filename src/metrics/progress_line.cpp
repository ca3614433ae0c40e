#include "metrics/progress_line.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <iterator>

#include "common/printable_text.h"

namespace client_robot::metrics {
namespace {

using Out = std::back_insert_iterator<std::string>;

double Seconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

std::string Milliseconds(std::optional<std::chrono::nanoseconds> duration) {
  if (!duration) return "-";
  return fmt::format("{:.2f} ms", std::chrono::duration<double, std::milli>(*duration).count());
}

double PerSecond(uint64_t count, std::chrono::nanoseconds duration) {
  return duration.count() > 0 ? static_cast<double>(count) / Seconds(duration) : 0.0;
}

// A percentile of an interval's durations, never above `largest`, the largest of them. The
// interval's snapshot holds the whole run's largest duration, which clamps nothing here: the
// middle of a bucket may lie above the interval's largest duration in it. (The counts and
// the largest are read one after the other, without a lock: a copy recorded in between
// may count in one interval and raise the other's largest; the clamp keeps each line true
// to itself.)
std::optional<std::chrono::nanoseconds> IntervalPercentile(const LatencySnapshot& interval,
                                                           double quantile,
                                                           std::chrono::nanoseconds largest) {
  const auto percentile = interval.Percentile(quantile);
  if (!percentile) return std::nullopt;
  return std::min(*percentile, largest);
}

}  // namespace

std::string FormatProgressLine(const RunSnapshot& now, const RunSnapshot& before,
                               const RunStatistics::IntervalMax& interval_max) {
  const std::chrono::nanoseconds interval = now.elapsed - before.elapsed;
  const uint64_t inserted = now.Inserted() - before.Inserted();
  const uint64_t failed = now.Failed() - before.Failed();
  const LatencySnapshot latency = now.copy_latency.Since(before.copy_latency);
  std::string line = fmt::format(
      "progress: {:.1f} s, {:.1f} copies/s, {} failed, latency p50 {} p99 {} max {}, {} {}",
      Seconds(now.elapsed), PerSecond(inserted, interval), failed,
      Milliseconds(IntervalPercentile(latency, 0.50, interval_max.copy_duration)),
      Milliseconds(IntervalPercentile(latency, 0.99, interval_max.copy_duration)),
      Milliseconds(latency.total > 0 ? std::optional(interval_max.copy_duration) : std::nullopt),
      now.connections_opened, now.connections_opened == 1 ? "connection" : "connections");
  if (now.paced) {
    const LatencySnapshot delay = now.schedule_latency.Since(before.schedule_latency);
    fmt::format_to(std::back_inserter(line), ", behind schedule p99 {}",
                   Milliseconds(IntervalPercentile(delay, 0.99, interval_max.schedule_delay)));
  }
  if (now.from_schedule) {
    const LatencySnapshot from_schedule =
        now.latency_from_schedule.Since(before.latency_from_schedule);
    fmt::format_to(
        std::back_inserter(line), ", from schedule p99 {}",
        Milliseconds(IntervalPercentile(from_schedule, 0.99, interval_max.latency_from_schedule)));
    // The mean over the interval, as the copies/s at the front of the line is.
    if (now.stages && now.target_rate) {
      const std::optional<double> target = MeanTargetRate(now, before);
      fmt::format_to(std::back_inserter(line), ", target {}",
                     target ? fmt::format("{:.1f} copies/s", *target) : "-");
    }
  }
  return line;
}

std::string FormatMilliseconds(std::optional<std::chrono::nanoseconds> duration) {
  return Milliseconds(duration);
}

}  // namespace client_robot::metrics
