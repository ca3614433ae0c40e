/*
 * Turns the time-resolved part of a run's snapshot into JSON and adds it to a summary document
 * that already has its main fields. The flags in the snapshot decide the shape: a figure that does
 * not apply becomes null, and a run without a series gets the copying start time alone. The
 * per-second entries are used twice, once listed as they are and once judged by JudgeKeptUp, whose
 * two stretches become the highest rate kept up and the breaking point.
 */
#include "report/series_json.h"

#include <fmt/format.h>

#include <chrono>

#include "report/kept_up.h"
#include "report/report_units.h"

namespace client_robot::report {

using metrics::CoarseLatency;
using metrics::LatencyBucketLow;
using metrics::LatencySnapshot;
using metrics::RunSnapshot;
using metrics::SeriesEntry;
namespace {

using Json = nlohmann::ordered_json;

// Null for an entry that recorded no latency, so that a reader does not take an idle second for
// one with a latency of zero.
Json EntryLatency(const CoarseLatency& latency) {
  if (latency.total == 0) return nullptr;
  return Json{{"p50", SecondsOrNull(latency.Percentile(0.50))},
              {"p99", SecondsOrNull(latency.Percentile(0.99))},
              {"max", InSeconds(latency.max)}};
}

Json SecondsJson(const RunSnapshot& run) {
  Json list = Json::array();
  for (const SeriesEntry& entry : run.seconds) {
    const auto target = entry.TargetRate();
    // Null here means the figure does not apply to the run, while 0 means it was counted and came
    // to nothing: let_go is a number only in a paced run, in_doubt only in a pipelined one.
    list.push_back({
        {"start_seconds", InSeconds(entry.start)},
        {"length_seconds", InSeconds(entry.length)},
        {"target_rate", target ? Json(*target) : Json(nullptr)},
        {"slots_due", entry.slots_due ? Json(*entry.slots_due) : Json(nullptr)},
        {"inserted", entry.inserted},
        {"failed", entry.failed},
        {"let_go", run.paced ? Json(entry.let_go) : Json(nullptr)},
        {"in_doubt", run.pipelined ? Json(entry.in_doubt) : Json(nullptr)},
        {"latency_from_schedule_seconds",
         run.from_schedule ? EntryLatency(entry.latency_from_schedule) : Json(nullptr)},
        {"latency_seconds", EntryLatency(entry.latency)},
    });
  }
  return list;
}

Json StretchJson(const Stretch& stretch) {
  return Json{{"target_rate", stretch.target_rate},
              {"start_seconds", InSeconds(stretch.start)},
              {"length_seconds", InSeconds(stretch.length)}};
}

Json BreakingPointJson(const Stretch& stretch) {
  // The whole second the stretch starts in, rounded down: a start of 12.7 s gives 12, while
  // start_seconds below keeps the fraction.
  return Json{{"second", std::chrono::floor<std::chrono::seconds>(stretch.start).count()},
              {"target_rate", stretch.target_rate},
              {"slots_due", stretch.slots_due},
              {"inserted", stretch.inserted},
              {"let_go", stretch.let_go},
              {"start_seconds", InSeconds(stretch.start)},
              {"length_seconds", InSeconds(stretch.length)}};
}

}  // namespace

Json HistogramJson(const LatencySnapshot& latency, std::chrono::nanoseconds sum) {
  Json buckets = Json::array();
  for (size_t i = 0; i < latency.counts.size(); ++i) {
    // Empty buckets are left out, so each pair carries its own lower bound: a reader cannot tell a
    // bucket from its position in the list.
    if (latency.counts[i] > 0)
      buckets.push_back(Json::array({LatencyBucketLow(i), latency.counts[i]}));
  }
  return Json{{"count", latency.total},
              {"sum_seconds", InSeconds(sum)},
              {"max_seconds", InSeconds(latency.max)},
              {"buckets", buckets}};
}

void AddSeriesFigures(Json& document, const RunSnapshot& run) {
  document["copying_start_time"] =
      run.copying_start_time ? Json(UtcTime(*run.copying_start_time)) : Json(nullptr);
  // Without a series the keys below are not added at all, and a breaking_point already in the
  // document stays as it was.
  if (!run.has_series) return;
  document["seconds"] = SecondsJson(run);
  const std::optional<KeptUp> kept_up = JudgeKeptUp(run.seconds);
  // Null both when JudgeKeptUp gives no judgement and when its judgement holds no such stretch.
  document["highest_rate_kept_up"] = kept_up && kept_up->highest_rate_kept_up
                                         ? StretchJson(*kept_up->highest_rate_kept_up)
                                         : Json(nullptr);
  // Version 2's breaking point, judged over stretches of the series, in place of the
  // first second short of its slots.
  document["breaking_point"] = kept_up && kept_up->breaking_point
                                   ? BreakingPointJson(*kept_up->breaking_point)
                                   : Json(nullptr);
  // The sums come from the run's own totals, not from the buckets, which tell only the range a
  // duration fell in.
  document["histograms"] = Json{
      {"latency_seconds", HistogramJson(run.copy_latency, run.copy_duration.sum)},
      {"latency_from_schedule_seconds",
       run.from_schedule
           ? HistogramJson(run.latency_from_schedule, run.latency_from_schedule_histogram.sum)
           : Json(nullptr)},
      // Beside the two the schema names, so that combined documents give these exactly too.
      {"schedule_delay_seconds",
       run.paced ? HistogramJson(run.schedule_latency, run.schedule_delay.sum) : Json(nullptr)},
      {"failed_duration_seconds", HistogramJson(run.failed_latency, run.failed_duration.sum)},
  };
}

}  // namespace client_robot::report
