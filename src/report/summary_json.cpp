/*
 * Renders a run report as one JSON text and puts it in place through a scratch file. Small helpers
 * turn each part of the report into a JSON value, and RenderSummaryJsonTo assembles them, dumps
 * the result with the element lists left empty, and then splices the elements into that text one
 * by one. The pieces go to a sink, which is either a string or the scratch file's stream. The
 * splicing finds its places by exact text, so it depends on the dump's indentation and on the
 * order of the keys.
 */
#include "report/summary_json.h"

#include <fmt/format.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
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

// Keeps a missing figure apart from a measured 0.0, which is written as a number.
SummaryJson OrNull(std::optional<double> value) {
  return value ? SummaryJson(*value) : SummaryJson(nullptr);
}

// Percentiles, largest and mean of `latency` in seconds; null when nothing was recorded.
SummaryJson LatencyJson(const LatencySnapshot& latency, std::chrono::nanoseconds sum) {
  // Guards the mean against a division by zero, and keeps the largest value of an empty record
  // from showing as 0.
  const bool any = latency.total > 0;
  // The mean is the given sum over the count, so it does not depend on the histogram's buckets: 3
  // s over 4 copies gives 0.75. The caller must pass the sum that belongs to the same record as
  // `latency`.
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
  // A pipeline of 0 is written as null, as are a rate, count or duration that was not given;
  // stages is an empty list, not null, when there are none.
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

// One item for each kind of failure that occurred; kinds with no copies are left out, so a run
// without failures gives an empty list. Server errors come first, in the order the snapshot holds
// them.
SummaryJson FailuresJson(const RunSnapshot& run) {
  SummaryJson failures = SummaryJson::array();
  const auto add = [&](std::string_view kind, std::optional<uint16_t> number, uint64_t copies,
                       CopyOutcome::Kind outcome) {
    // The reason is looked up by outcome and number together. Failures without a server error
    // number are looked up under 0, though the document shows their number as null.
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
  // Errors counted together without their numbers: with no number to look a reason up by, both
  // fields are null and `add` is not used.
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

// Each stage carries both the seconds planned for it and the seconds covered, so a stage cut short
// can be told from one that ran through. The rates are null when the stage has none to give.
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

// The breaking point as the stages tell it. For a run with a series, AddSeriesFigures later
// replaces this value under the same key.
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
    // The condition's own text is repeated, so the result can be read without the command line;
    // `observed` is null when there was no figure to compare.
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
  // Must come after the version 1 fields are in: it overwrites breaking_point, and since
  // ordered_json keeps an existing key where it is, the new value stays at the old one's place.
  AddSeriesFigures(document, run);
}

// [[first, last], ...]
SummaryJson RangesJson(const std::vector<ValueRange>& ranges) {
  // Each range holds both its ends: 5 to 9 is written as [5, 9], and a single value as the same
  // number twice.
  SummaryJson list = SummaryJson::array();
  for (const ValueRange& range : ranges)
    list.push_back(SummaryJson::array({range.first, range.last}));
  return list;
}

// What one element's copies left behind: the ranges of sequence numbers, and apart from them the
// copies whose outcome is not known. A copy in doubt with an id of 0 or less has no id to show, so
// it is written as null.
SummaryJson ElementRowsJson(const ElementRows& element) {
  SummaryJson in_doubt = SummaryJson::array();
  for (const CopyInDoubt& copy : element.in_doubt) {
    in_doubt.push_back({{"alarm_seq", copy.alarm_seq},
                        {"id", copy.id > 0 ? SummaryJson(copy.id) : SummaryJson(nullptr)}});
  }
  return {{"ne_type", element.ne_type},
          {"ne_id", element.ne_id},
          {"inserted", element.inserted},
          {"alarm_seq", RangesJson(element.alarm_seq)},
          {"in_doubt", in_doubt}};
}

// Null sequence numbers mark an element that has none recorded, which is different from a sequence
// number of 0.
SummaryJson ElementJson(const ElementSnapshot& element) {
  return {{"name", element.name},
          {"inserted", element.inserted},
          {"failed", element.failed},
          {"first_alarm_seq",
           element.first_alarm_seq ? SummaryJson(*element.first_alarm_seq) : SummaryJson(nullptr)},
          {"last_alarm_seq",
           element.last_alarm_seq ? SummaryJson(*element.last_alarm_seq) : SummaryJson(nullptr)}};
}

// The record of rows without its elements, whose list is written in later.
SummaryJson RowsSkeletonJson(const RecordedRows& rows) {
  // The empty list is a placeholder that RenderSummaryJsonTo searches for as "[]"; it must stay an
  // empty array under this very key.
  SummaryJson json{{"ids", RangesJson(rows.ids)}, {"elements", SummaryJson::array()}};
  // Keys given in steps: each range of ids holds every step-th key from first to last.
  // Without it the step is 1.
  if (rows.id_step > 1) json["id_step"] = rows.id_step;
  return json;
}

// Names and reasons may hold any byte: invalid UTF-8 is replaced, not refused.
std::string Dumped(const SummaryJson& json) {
  // The indent of 2 is relied on elsewhere: the searches in RenderSummaryJsonTo and the margins
  // passed to WriteList are written for it. With the default error handler, dump would throw on
  // invalid UTF-8 and the document would be lost.
  return json.dump(2, ' ', false, SummaryJson::error_handler_t::replace);
}

// Writes `text` up to the empty list at `at` ("[]"), then in its place the `count` items
// that `item` makes, one at a time, as the whole document's dump sets them out: each on
// lines of its own, indented by `indent` spaces, the list's "]" by two fewer. Returns where
// `text` goes on. A JSON text holds no newline inside a string, so each line of an item's
// own dump is indented as its place in the document has it.
size_t WriteList(std::string_view text, size_t from, size_t at, size_t count,
                 const std::function<SummaryJson(size_t)>& item, size_t indent,
                 const SummaryJsonSink& write) {
  write(text.substr(from, at - from));
  // Returns `at` and not the place after the list, so the "[]" already in `text` goes out with the
  // next piece.
  if (count == 0) return at;
  const std::string margin(indent, ' ');
  write("[\n");
  for (size_t i = 0; i < count; ++i) {
    // With an indent of 4 and two items, the sink gets "[" and a newline, the first item with a
    // comma, the second without, and then the closing bracket after two spaces.
    std::string dumped = Dumped(item(i));
    std::string lines = margin;
    lines.reserve(dumped.size() + margin.size() * 8);
    for (const char c : dumped) {
      lines += c;
      if (c == '\n') lines += margin;
    }
    lines += i + 1 < count ? ",\n" : "\n";
    write(lines);
  }
  write(std::string(indent - 2, ' ') + "]");
  // Skips the two characters of "[]" that the list written above stands in for.
  return at + 2;
}

}  // namespace

// Gives the sink the document's text from start to end, with a final newline. The views handed
// over point into local strings, so a sink that needs the text later must copy it.
void RenderSummaryJsonTo(const RunReport& report, const SummaryJsonSink& write) {
  const RunSnapshot& run = report.run;
  // The document without its lists of elements (the figures' and the rows'), which are
  // written into its text one element at a time: thousands of elements' lists, made whole
  // as JSON values and then as text, would hold several times what the run itself holds.
  const double copying = InSeconds(run.copying);
  // The order of these keys is the order in the text, as ordered_json keeps it. "elements" has to
  // stay before "rows", because the text is written forwards and the second list's place is taken
  // to lie after the first.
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
      {"elements", SummaryJson::array()},  // written in below
      {"stages", run.stages ? StagesJson(*run.stages) : SummaryJson(nullptr)},
      {"stages_complete", run.stages ? SummaryJson(run.stages->complete) : SummaryJson(nullptr)},
      {"seconds_checked",
       run.stages ? SummaryJson(run.stages->seconds_checked) : SummaryJson(nullptr)},
      {"breaking_point", run.stages ? BreakingPointJson(*run.stages) : SummaryJson(nullptr)},
      {"expectations", report.verdict ? VerdictJson(*report.verdict) : SummaryJson(nullptr)},
      {"rows", report.rows ? RowsSkeletonJson(*report.rows) : SummaryJson(nullptr)},
  };
  // Added before the dump, so that the series figures are part of the text the lists are spliced
  // into.
  AddFigures(document, report);
  // Stays alive and unchanged until the last write: the positions found below and the views given
  // to the sink refer to it.
  const std::string text = Dumped(document);
  // The top level's keys are indented by two spaces, the rows' by four; no other key
  // "elements" is at either place, and no string holds a newline.
  const size_t elements_at = text.find("\n  \"elements\": []") + std::strlen("\n  \"elements\": ");
  // The items are indented by 4, as members of a list under a top-level key; the element is turned
  // into JSON only when its turn comes and is gone after it is written.
  size_t from = WriteList(
      text, 0, elements_at, run.elements.size(),
      [&](size_t i) { return ElementJson(run.elements[i]); }, 4, write);
  // Without a record of rows the key holds null and there is no second list to fill in.
  if (report.rows) {
    // The search starts at the top-level "rows" key, which ties the match to that object. The
    // settings also have an "elements" key indented by four spaces, but it holds a number and not
    // a list.
    const size_t rows_at = text.find("\n    \"elements\": []", text.find("\n  \"rows\": {")) +
                           std::strlen("\n    \"elements\": ");
    // Starts from where the first list ended. One level deeper than the elements above, hence the
    // indent of 6, which puts the closing bracket at 4.
    from = WriteList(
        text, from, rows_at, report.rows->elements.size(),
        [&](size_t i) { return ElementRowsJson(report.rows->elements[i]); }, 6, write);
  }
  // What follows the last list written, or everything after the elements when there are no rows.
  write(std::string_view(text).substr(from));
  write("\n");
}

std::string RenderSummaryJson(const RunReport& report) {
  std::string document;
  RenderSummaryJsonTo(report, [&document](std::string_view piece) { document += piece; });
  return document;
}

// In the same directory as `path`, so that the later move is a rename within one file system and
// not a copy.
std::string SummaryJsonScratchPath(const std::string& path) { return path + ".tmp"; }

// Tries what WriteThroughScratch will do first, creating the scratch file, without touching the
// file at `path` itself. It creates no directories, so a path in a directory that does not exist
// fails here.
std::expected<void, std::string> CheckSummaryJsonPath(const std::string& path) {
  const std::filesystem::path scratch(SummaryJsonScratchPath(path));
  std::error_code error;
  // A directory at `path` would let the scratch file be made beside it and fail only at the final
  // move. A path that does not exist sets `error` and counts as no directory, which is the usual
  // case for a first run.
  if (std::filesystem::is_directory(path, error)) {
    return std::unexpected(fmt::format("{} is a directory", path));
  }
  {
    // The inner scope closes the file before it is removed, since Windows refuses to remove an
    // open file.
    std::ofstream file(scratch, std::ios::binary | std::ios::trunc);
    if (!file) return std::unexpected(fmt::format("cannot create {}", scratch.string()));
  }
  // The result is not looked at: the question was whether the file can be created, and a later
  // write truncates one left behind.
  std::filesystem::remove(scratch, error);
  return {};
}

namespace {

// Writes what `fill` puts into the scratch file beside `path`, then moves it over `path`.
std::expected<void, std::string> WriteThroughScratch(
    const std::string& path, const std::function<void(std::ofstream&)>& fill) {
  const std::filesystem::path scratch(SummaryJsonScratchPath(path));
  {
    // Closed at the end of this scope, before the move, which on Windows could fail while the file
    // is open.
    std::ofstream file(scratch, std::ios::binary | std::ios::trunc);
    if (!file) return std::unexpected(fmt::format("cannot create {}", scratch.string()));
    fill(file);
    // Pushes out what is still buffered, so that a full disk shows in the check below and not in
    // the destructor, where the error would be lost. A failed stream stays failed, so this one
    // check also covers the writes made by `fill`.
    file.flush();
    if (!file) {
      // Closed by hand here, because the file has to be removed while `file` is still in scope.
      file.close();
      std::error_code ignored;
      std::filesystem::remove(scratch, ignored);
      return std::unexpected(fmt::format("cannot write {}", scratch.string()));
    }
  }
  // Up to this point the old document is untouched. When the move fails the scratch file is
  // removed, and the reason returned is that of the move, not of the removal.
  if (auto failure = platform::MoveReplacing(scratch, std::filesystem::path(path))) {
    std::error_code ignored;
    std::filesystem::remove(scratch, ignored);
    return std::unexpected(*failure);
  }
  return {};
}

}  // namespace

std::expected<void, std::string> WriteSummaryJson(const std::string& path,
                                                  const std::string& document) {
  return WriteThroughScratch(path, [&document](std::ofstream& file) {
    file.write(document.data(), static_cast<std::streamsize>(document.size()));
  });
}

std::expected<void, std::string> WriteSummaryJson(const std::string& path,
                                                  const RunReport& report) {
  // The stream is the sink: each piece goes to the file as it is made, so the whole text with its
  // element lists is not held in memory. A write that fails does not stop the rendering;
  // WriteThroughScratch notices it after the flush.
  return WriteThroughScratch(path, [&report](std::ofstream& file) {
    RenderSummaryJsonTo(report, [&file](std::string_view piece) {
      file.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
  });
}

}  // namespace client_robot::report
