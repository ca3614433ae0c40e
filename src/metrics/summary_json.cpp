/*
 * Renders a run report as indented JSON and puts it on disk by way of a scratch file.
 * RenderSummaryJson fills one object from the helpers above it; the keys are the same for every
 * run, and null marks a figure that does not apply or was not measured. CheckSummaryJsonPath tries
 * out the scratch file ahead of time, while WriteSummaryJson fills it and then has it replace the
 * target. Durations are written as seconds in floating point, and keys keep the order in which the
 * code lists them.
 */
#include "metrics/summary_json.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/files.h"

namespace client_robot::metrics {
namespace {

using Json = nlohmann::ordered_json;

double JsonSeconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

Json OrNull(std::optional<std::chrono::nanoseconds> duration) {
  return duration ? Json(JsonSeconds(*duration)) : Json(nullptr);
}

Json OrNull(std::optional<double> value) { return value ? Json(*value) : Json(nullptr); }

// Percentiles, largest and mean of `latency` in seconds; null when nothing was recorded.
Json LatencyJson(const LatencySnapshot& latency, std::chrono::nanoseconds sum) {
  // Guards the division for the mean and keeps an empty recording from showing a largest value of
  // 0.
  const bool any = latency.total > 0;
  return Json{
      {"count", latency.total},
      {"p50", OrNull(latency.Percentile(0.50))},
      {"p90", OrNull(latency.Percentile(0.90))},
      {"p99", OrNull(latency.Percentile(0.99))},
      {"p99_9", OrNull(latency.Percentile(0.999))},
      {"max", any ? Json(JsonSeconds(latency.max)) : Json(nullptr)},
      {"mean", any ? Json(JsonSeconds(sum) / static_cast<double>(latency.total)) : Json(nullptr)},
  };
}

// "2024-03-05T09:07:02.120Z"
std::string UtcTime(std::chrono::system_clock::time_point time) {
  // Cuts to whole milliseconds instead of rounding, so the time shown is not later than the real
  // one.
  const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(time);
  // floor goes to the earlier midnight even for times before 1970, so the remainder passed to
  // hh_mm_ss is never negative.
  const auto days = std::chrono::floor<std::chrono::days>(milliseconds);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss clock(milliseconds - days);
  // The remainder counts milliseconds, so subseconds are 0 to 999 and need three padded digits: 7
  // ms becomes ".007".
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

Json SettingsJson(const RunDescription& description) {
  // A default Json is null; starting from an array makes a run without stages show [].
  Json stages = Json::array();
  for (const RateStage& stage : description.stages) {
    stages.push_back({{"duration_seconds", JsonSeconds(stage.duration)}, {"rate", stage.rate}});
  }
  return Json{
      {"elements", description.elements},
      {"workers", description.workers},
      {"templates", description.templates},
      {"prepare_once", description.prepare_once},
      {"rate", OrNull(description.rate)},
      {"stages", stages},
      {"count", description.count ? Json(*description.count) : Json(nullptr)},
      {"duration_seconds", OrNull(description.duration)},
  };
}

// Lists server errors by number first, then the kinds that have only a total. Those kinds are left
// out at zero, so a run without failures gives an empty array.
Json FailuresJson(const RunSnapshot& run) {
  Json failures = Json::array();
  const auto add = [&](std::string_view kind, std::optional<uint16_t> number, uint64_t copies,
                       CopyOutcome::Kind outcome) {
    // Kinds without a server error number are looked up under 0, yet the document shows null for
    // their number.
    const FailureReason* reason =
        FindReason(run.first_failure_reasons, outcome, number.value_or(0));
    failures.push_back({{"kind", kind},
                        {"server_error", number ? Json(*number) : Json(nullptr)},
                        {"copies", copies},
                        {"first_reason", reason ? Json(reason->text) : Json(nullptr)}});
  };
  for (const ServerErrorCount& error : run.server_errors) {
    add("server_error", error.number, error.copies, CopyOutcome::Kind::kServerError);
  }
  if (run.other_server_errors > 0) {
    // Built by hand and not through `add`: this total has no single number under which a first
    // reason could be looked up.
    failures.push_back({{"kind", "other_server_errors"},
                        {"server_error", nullptr},
                        {"copies", run.other_server_errors},
                        {"first_reason", nullptr}});
  }
  if (run.connection_lost > 0) {
    add("connection_lost", std::nullopt, run.connection_lost, CopyOutcome::Kind::kConnectionLost);
  }
  if (run.dial_failed > 0) {
    add("dial_failed", std::nullopt, run.dial_failed, CopyOutcome::Kind::kDialFailed);
  }
  return failures;
}

// A stage of which nothing was covered still gets its entry, with null rates and its counts as
// they stand.
Json StagesJson(const StagesSnapshot& stages) {
  Json list = Json::array();
  for (const StageSnapshot& stage : stages.stages) {
    list.push_back({
        {"start_seconds", JsonSeconds(stage.start)},
        {"duration_seconds", JsonSeconds(stage.duration)},
        {"from_rate", stage.from_rate},
        {"to_rate", stage.to_rate},
        {"covered_seconds", JsonSeconds(stage.covered)},
        {"target_rate", OrNull(stage.TargetRate())},
        {"achieved_rate", OrNull(stage.AchievedRate())},
        {"inserted", stage.inserted},
        {"failed", stage.failed},
        {"let_go", stage.let_go},
        {"latency_from_schedule_seconds",
         LatencyJson(stage.latency_from_schedule, stage.latency_sum)},
    });
  }
  return list;
}

Json BreakingPointJson(const StagesSnapshot& stages) {
  // The null pointer converts to a JSON null. RenderSummaryJson also writes null for a run without
  // stages; seconds_checked tells the two apart, being a number here and null there.
  if (!stages.breaking_point) return nullptr;
  const BreakingPoint& point = *stages.breaking_point;
  return Json{{"second", point.second},
              {"target_rate", point.target_rate},
              {"slots_due", point.slots_due},
              {"inserted", point.inserted},
              {"let_go", point.let_go}};
}

// `observed` is in seconds like the other durations, and null when the result holds no value.
Json VerdictJson(const Verdict& verdict) {
  Json conditions = Json::array();
  for (const ExpectationResult& result : verdict.results) {
    conditions.push_back({{"condition", result.expectation.text},
                          {"held", result.held},
                          {"observed", OrNull(result.observed)}});
  }
  return Json{{"passed", verdict.held}, {"conditions", conditions}};
}

}  // namespace

std::string RenderSummaryJson(const RunReport& report) {
  const RunSnapshot& run = report.run;
  Json elements = Json::array();
  for (const ElementSnapshot& element : run.elements) {
    // An element without a first or last sequence number shows null, which keeps it distinct from
    // a real number 0.
    elements.push_back({{"name", element.name},
                        {"inserted", element.inserted},
                        {"failed", element.failed},
                        {"first_alarm_seq", element.first_alarm_seq
                                                ? Json(*element.first_alarm_seq)
                                                : Json(nullptr)},
                        {"last_alarm_seq", element.last_alarm_seq ? Json(*element.last_alarm_seq)
                                                                  : Json(nullptr)}});
  }
  // Used both as a figure and as the divisor of the overall rate: 500 copies inserted in 4 s give
  // 125. With no copying time the rate is 0.0, as JSON has no way to write an infinite or
  // undefined number.
  const double copying = JsonSeconds(run.copying);
  // A braced list of pairs that begin with a string becomes an object. Pacing and the schedule are
  // tested separately: an unpaced run shows null for slots let go, where a paced run that let none
  // go shows 0.
  Json document{
      {"version", kSummaryJsonVersion},
      {"program_version", report.description.version},
      {"start_time", UtcTime(run.start_time)},
      {"elapsed_seconds", JsonSeconds(run.elapsed)},
      {"copying_seconds", copying},
      {"ended_by", report.ending.Word()},
      {"signal", report.ending.kind == RunEnding::Kind::kSignal ? Json(report.ending.request)
                                                                : Json(nullptr)},
      {"settings", SettingsJson(report.description)},
      {"attempted", run.Attempted()},
      {"inserted", run.Inserted()},
      {"failed", run.Failed()},
      {"failures", FailuresJson(run)},
      {"slots_let_go", run.paced ? Json(run.slots_let_go) : Json(nullptr)},
      {"slots_due", run.slots_due ? Json(*run.slots_due) : Json(nullptr)},
      {"rate", copying > 0 ? static_cast<double>(run.Inserted()) / copying : 0.0},
      {"latency_seconds", LatencyJson(run.copy_latency, run.copy_duration.sum)},
      {"schedule_delay_seconds",
       run.paced ? LatencyJson(run.schedule_latency, run.schedule_delay.sum) : Json(nullptr)},
      {"latency_from_schedule_seconds",
       run.from_schedule
           ? LatencyJson(run.latency_from_schedule, run.latency_from_schedule_histogram.sum)
           : Json(nullptr)},
      {"elements", elements},
      {"stages", run.stages ? StagesJson(*run.stages) : Json(nullptr)},
      {"stages_complete", run.stages ? Json(run.stages->complete) : Json(nullptr)},
      {"seconds_checked", run.stages ? Json(run.stages->seconds_checked) : Json(nullptr)},
      {"breaking_point", run.stages ? BreakingPointJson(*run.stages) : Json(nullptr)},
      {"expectations", report.verdict ? VerdictJson(*report.verdict) : Json(nullptr)},
  };
  // Names and reasons may hold any byte: invalid UTF-8 is replaced, not refused.
  return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Appending to the whole path keeps the scratch file in the target's directory: "out/run.json"
// gives "out/run.json.tmp". The check and the write both take the name from here, so the check
// tries the very file that is written later.
std::string SummaryJsonScratchPath(const std::string& path) { return path + ".tmp"; }

std::expected<void, std::string> CheckSummaryJsonPath(const std::string& path) {
  const std::filesystem::path scratch(SummaryJsonScratchPath(path));
  std::error_code error;
  // A directory would let the scratch file be created beside it, so it needs its own test. The
  // error_code overload does not throw, and a path that does not exist yet passes.
  if (std::filesystem::is_directory(path, error)) {
    return std::unexpected(fmt::format("{} is a directory", path));
  }
  {
    // Truncating empties a file already bearing the scratch name, which is then removed; the
    // target is not opened. The block closes the stream before the removal, since Windows can
    // refuse to delete an open file.
    std::ofstream file(scratch, std::ios::binary | std::ios::trunc);
    if (!file) return std::unexpected(fmt::format("cannot create {}", scratch.string()));
  }
  // A removal that fails is not reported: a leftover scratch file is truncated by the next write.
  std::filesystem::remove(scratch, error);
  return {};
}

std::expected<void, std::string> WriteSummaryJson(const std::string& path,
                                                  const std::string& document) {
  const std::filesystem::path scratch(SummaryJsonScratchPath(path));
  {
    std::ofstream file(scratch, std::ios::binary | std::ios::trunc);
    if (!file) return std::unexpected(fmt::format("cannot create {}", scratch.string()));
    file.write(document.data(), static_cast<std::streamsize>(document.size()));
    // Forces buffered bytes out while the stream can still be tested. Left to the destructor, a
    // failure such as a full disk would go unnoticed and a cut-off document would replace the
    // target.
    file.flush();
    if (!file) {
      // Closed first so that the removal also works where open files cannot be deleted.
      file.close();
      std::error_code ignored;
      std::filesystem::remove(scratch, ignored);
      return std::unexpected(fmt::format("cannot write {}", scratch.string()));
    }
  }
  // Here a value means failure, the reverse of std::expected: it holds the error to pass on. The
  // stream's block has ended, so the scratch file is closed, and until this call the target has
  // not been touched.
  if (auto failure = platform::ReplaceFile(scratch, std::filesystem::path(path))) {
    std::error_code ignored;
    // The outcome of this removal is ignored so that the caller gets the error of the replacement.
    std::filesystem::remove(scratch, ignored);
    return std::unexpected(*failure);
  }
  return {};
}

}  // namespace client_robot::metrics
