#include "report/summary_json.h"

#include <fmt/format.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/files.h"
#include "report/report_units.h"
#include "report/series_json.h"

namespace client_robot::report {

using metrics::BreakingPoint;
using metrics::CopyInDoubt;
using metrics::CopyOutcome;
using metrics::ElementRows;
using metrics::ElementSnapshot;
using metrics::FailureReason;
using metrics::FindReason;
using metrics::LatencySnapshot;
using metrics::RecordedRows;
using metrics::RunSnapshot;
using metrics::ServerErrorCount;
using metrics::StageSnapshot;
using metrics::StagesSnapshot;
namespace {

using SummaryJson = nlohmann::ordered_json;

SummaryJson OrNull(std::optional<double> value) {
  return value ? SummaryJson(*value) : SummaryJson(nullptr);
}

// Percentiles, largest and mean of `latency` in seconds; null when nothing was recorded.
SummaryJson LatencyJson(const LatencySnapshot& latency, std::chrono::nanoseconds sum) {
  const bool any = latency.total > 0;
  return SummaryJson{
      {"count", latency.total},
      {"p50", SecondsOrNull(latency.Percentile(0.50))},
      {"p90", SecondsOrNull(latency.Percentile(0.90))},
      {"p99", SecondsOrNull(latency.Percentile(0.99))},
      {"p99_9", SecondsOrNull(latency.Percentile(0.999))},
      {"max", any ? SummaryJson(InSeconds(latency.max)) : SummaryJson(nullptr)},
      {"mean", any ? SummaryJson(InSeconds(sum) / static_cast<double>(latency.total))
                   : SummaryJson(nullptr)},
  };
}

SummaryJson SettingsJson(const RunDescription& description) {
  SummaryJson stages = SummaryJson::array();
  for (const RateStage& stage : description.stages) {
    stages.push_back({{"duration_seconds", InSeconds(stage.duration)}, {"rate", stage.rate}});
  }
  SummaryJson settings{
      {"elements", description.elements},
      {"workers", description.workers},
      {"templates", description.templates},
      {"prepare_once", description.prepare_once},
      {"pipeline",
       description.pipeline > 0 ? SummaryJson(description.pipeline) : SummaryJson(nullptr)},
      {"rate", OrNull(description.rate)},
      {"stages", stages},
      {"count", description.count ? SummaryJson(*description.count) : SummaryJson(nullptr)},
      {"duration_seconds", SecondsOrNull(description.duration)},
  };
  // Named only in a run that has them.
  if (!description.element_lists.empty()) settings["elements_from"] = description.element_lists;
  if (!description.shard.empty()) settings["shard"] = description.shard;
  return settings;
}

SummaryJson FailuresJson(const RunSnapshot& run) {
  SummaryJson failures = SummaryJson::array();
  const auto add = [&](std::string_view kind, std::optional<uint16_t> number, uint64_t copies,
                       CopyOutcome::Kind outcome) {
    const FailureReason* reason =
        FindReason(run.first_failure_reasons, outcome, number.value_or(0));
    failures.push_back(
        {{"kind", kind},
         {"server_error", number ? SummaryJson(*number) : SummaryJson(nullptr)},
         {"copies", copies},
         {"first_reason", reason ? SummaryJson(reason->text) : SummaryJson(nullptr)}});
  };
  for (const ServerErrorCount& error : run.server_errors) {
    add("server_error", error.number, error.copies, CopyOutcome::Kind::kServerError);
  }
  if (run.other_server_errors > 0) {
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

SummaryJson StagesJson(const StagesSnapshot& stages) {
  SummaryJson list = SummaryJson::array();
  for (const StageSnapshot& stage : stages.stages) {
    list.push_back({
        {"start_seconds", InSeconds(stage.start)},
        {"duration_seconds", InSeconds(stage.duration)},
        {"from_rate", stage.from_rate},
        {"to_rate", stage.to_rate},
        {"covered_seconds", InSeconds(stage.covered)},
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

SummaryJson BreakingPointJson(const StagesSnapshot& stages) {
  if (!stages.breaking_point) return nullptr;
  const BreakingPoint& point = *stages.breaking_point;
  return SummaryJson{{"second", point.second},
                     {"target_rate", point.target_rate},
                     {"slots_due", point.slots_due},
                     {"inserted", point.inserted},
                     {"let_go", point.let_go}};
}

SummaryJson VerdictJson(const Verdict& verdict) {
  SummaryJson conditions = SummaryJson::array();
  for (const ExpectationResult& result : verdict.results) {
    conditions.push_back({{"condition", result.expectation.text},
                          {"held", result.held},
                          {"observed", OrNull(result.observed)}});
  }
  return SummaryJson{{"passed", verdict.held}, {"conditions", conditions}};
}

// The figures beyond version 1's fields, added after them.
void AddFigures(SummaryJson& document, const RunReport& report) {
  const RunSnapshot& run = report.run;
  // Failed copies' durations, apart from the latency, which counts inserted copies only.
  document["failed_duration_seconds"] = LatencyJson(run.failed_latency, run.failed_duration.sum);
  AddSeriesFigures(document, run);
}

// [[first, last], ...]
SummaryJson RangesJson(const std::vector<ValueRange>& ranges) {
  SummaryJson list = SummaryJson::array();
  for (const ValueRange& range : ranges)
    list.push_back(SummaryJson::array({range.first, range.last}));
  return list;
}

SummaryJson RowsJson(const RecordedRows& rows) {
  SummaryJson elements = SummaryJson::array();
  for (const ElementRows& element : rows.elements) {
    SummaryJson in_doubt = SummaryJson::array();
    for (const CopyInDoubt& copy : element.in_doubt) {
      in_doubt.push_back({{"alarm_seq", copy.alarm_seq},
                          {"id", copy.id > 0 ? SummaryJson(copy.id) : SummaryJson(nullptr)}});
    }
    elements.push_back({{"ne_type", element.ne_type},
                        {"ne_id", element.ne_id},
                        {"inserted", element.inserted},
                        {"alarm_seq", RangesJson(element.alarm_seq)},
                        {"in_doubt", in_doubt}});
  }
  SummaryJson json{{"ids", RangesJson(rows.ids)}, {"elements", nullptr}};
  json["elements"] = std::move(elements);  // not copied, as an initializer list would
  // Keys given in steps: each range of ids holds every step-th key from first to last.
  // Without it the step is 1.
  if (rows.id_step > 1) json["id_step"] = rows.id_step;
  return json;
}

}  // namespace

std::string RenderSummaryJson(const RunReport& report) {
  const RunSnapshot& run = report.run;
  SummaryJson elements = SummaryJson::array();
  for (const ElementSnapshot& element : run.elements) {
    elements.push_back(
        {{"name", element.name},
         {"inserted", element.inserted},
         {"failed", element.failed},
         {"first_alarm_seq",
          element.first_alarm_seq ? SummaryJson(*element.first_alarm_seq) : SummaryJson(nullptr)},
         {"last_alarm_seq",
          element.last_alarm_seq ? SummaryJson(*element.last_alarm_seq) : SummaryJson(nullptr)}});
  }
  const double copying = InSeconds(run.copying);
  SummaryJson document{
      {"version", kSummaryJsonVersion},
      {"program_version", report.description.version},
      {"start_time", UtcTime(run.start_time)},
      {"elapsed_seconds", InSeconds(run.elapsed)},
      {"copying_seconds", copying},
      {"ended_by", report.ending.Word()},
      {"signal", report.ending.kind == RunEnding::Kind::kSignal ? SummaryJson(report.ending.request)
                                                                : SummaryJson(nullptr)},
      {"error",
       report.ending.error.empty() ? SummaryJson(nullptr) : SummaryJson(report.ending.error)},
      {"exit_status", report.exit_status ? SummaryJson(*report.exit_status) : SummaryJson(nullptr)},
      {"settings", SettingsJson(report.description)},
      {"attempted", run.Attempted()},
      {"inserted", run.Inserted()},
      {"failed", run.Failed()},
      {"failures", FailuresJson(run)},
      {"in_doubt", run.pipelined ? SummaryJson(run.in_doubt) : SummaryJson(nullptr)},
      {"slots_let_go", run.paced ? SummaryJson(run.slots_let_go) : SummaryJson(nullptr)},
      {"slots_due", run.slots_due ? SummaryJson(*run.slots_due) : SummaryJson(nullptr)},
      {"rate", copying > 0 ? static_cast<double>(run.Inserted()) / copying : 0.0},
      {"latency_seconds", LatencyJson(run.copy_latency, run.copy_duration.sum)},
      {"schedule_delay_seconds", run.paced
                                     ? LatencyJson(run.schedule_latency, run.schedule_delay.sum)
                                     : SummaryJson(nullptr)},
      {"latency_from_schedule_seconds",
       run.from_schedule
           ? LatencyJson(run.latency_from_schedule, run.latency_from_schedule_histogram.sum)
           : SummaryJson(nullptr)},
      {"elements", nullptr},  // moved in below
      {"stages", run.stages ? StagesJson(*run.stages) : SummaryJson(nullptr)},
      {"stages_complete", run.stages ? SummaryJson(run.stages->complete) : SummaryJson(nullptr)},
      {"seconds_checked",
       run.stages ? SummaryJson(run.stages->seconds_checked) : SummaryJson(nullptr)},
      {"breaking_point", run.stages ? BreakingPointJson(*run.stages) : SummaryJson(nullptr)},
      {"expectations", report.verdict ? VerdictJson(*report.verdict) : SummaryJson(nullptr)},
      {"rows", nullptr},  // moved in below
  };
  // The lists of elements are moved into their places (an initializer list copies):
  // thousands of elements each.
  document["elements"] = std::move(elements);
  if (report.rows) document["rows"] = RowsJson(*report.rows);
  AddFigures(document, report);
  // Names and reasons may hold any byte: invalid UTF-8 is replaced, not refused.
  return document.dump(2, ' ', false, SummaryJson::error_handler_t::replace) + "\n";
}

std::string SummaryJsonScratchPath(const std::string& path) { return path + ".tmp"; }

std::expected<void, std::string> CheckSummaryJsonPath(const std::string& path) {
  const std::filesystem::path scratch(SummaryJsonScratchPath(path));
  std::error_code error;
  if (std::filesystem::is_directory(path, error)) {
    return std::unexpected(fmt::format("{} is a directory", path));
  }
  {
    std::ofstream file(scratch, std::ios::binary | std::ios::trunc);
    if (!file) return std::unexpected(fmt::format("cannot create {}", scratch.string()));
  }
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
    file.flush();
    if (!file) {
      file.close();
      std::error_code ignored;
      std::filesystem::remove(scratch, ignored);
      return std::unexpected(fmt::format("cannot write {}", scratch.string()));
    }
  }
  if (auto failure = platform::MoveReplacing(scratch, std::filesystem::path(path))) {
    std::error_code ignored;
    std::filesystem::remove(scratch, ignored);
    return std::unexpected(*failure);
  }
  return {};
}

}  // namespace client_robot::report
