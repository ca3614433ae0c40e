/*
 * Turns two snapshots of a run into one JSON object on a single line. Counts and latencies of the
 * interval are differences between the snapshots, while the largest durations come in separately,
 * since a snapshot's max covers the whole run. Keys keep the order in which they are added, and
 * those for pacing, schedule and target rate appear only when the run has them.
 */
#include "metrics/progress_json.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

namespace client_robot::metrics {
namespace {

using RecordJson = nlohmann::ordered_json;

double RecordSeconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

// p50, p99 and the largest of an interval's durations, never above that largest.
RecordJson IntervalLatency(const LatencySnapshot& interval, std::chrono::nanoseconds largest) {
  // Percentile gives no value for an empty interval, so this return also guards the dereference
  // below.
  if (interval.total == 0) return RecordJson{{"p50", nullptr}, {"p99", nullptr}, {"max", nullptr}};
  const auto at = [&](double quantile) {
    // A bucket's middle can exceed the interval's largest duration: 100 ns alone reads as 101
    // until clamped.
    return RecordSeconds(std::min(*interval.Percentile(quantile), largest));
  };
  return RecordJson{{"p50", at(0.50)}, {"p99", at(0.99)}, {"max", RecordSeconds(largest)}};
}

}  // namespace

std::string FormatProgressRecord(const RunSnapshot& now, const RunSnapshot& before,
                                 const RunStatistics::IntervalMax& interval_max) {
  const std::chrono::nanoseconds interval = now.elapsed - before.elapsed;
  // Unsigned, so `before` must be the earlier snapshot or the difference wraps around.
  const uint64_t inserted = now.Inserted() - before.Inserted();
  const double seconds = RecordSeconds(interval);
  RecordJson record{
      {"elapsed_seconds", RecordSeconds(now.elapsed)},
      {"interval_seconds", seconds},
      {"rate", seconds > 0 ? static_cast<double>(inserted) / seconds : 0.0},
      {"inserted", now.Inserted()},
      {"failed", now.Failed()},
      {"interval_failed", now.Failed() - before.Failed()},
      {"latency_seconds",
       IntervalLatency(now.copy_latency.Since(before.copy_latency), interval_max.copy_duration)},
      {"connections", now.connections_opened},
  };
  if (now.paced) {
    record["slots_let_go"] = now.slots_let_go;
    record["schedule_delay_seconds"] = IntervalLatency(
        now.schedule_latency.Since(before.schedule_latency), interval_max.schedule_delay);
  }
  if (now.from_schedule) {
    record["latency_from_schedule_seconds"] =
        IntervalLatency(now.latency_from_schedule.Since(before.latency_from_schedule),
                        interval_max.latency_from_schedule);
  }
  // The mean over the interval, as `rate` is: the two compare.
  if (now.target_rate) {
    const std::optional<double> target = MeanTargetRate(now, before);
    record["target_rate"] = target ? RecordJson(*target) : RecordJson(nullptr);
  }
  // An indent of -1 keeps the record on one line; invalid UTF-8 would be replaced rather than
  // throw.
  return record.dump(-1, ' ', false, RecordJson::error_handler_t::replace);
}

}  // namespace client_robot::metrics
