/*
 * Reads the JSON summary documents of several runs and joins them into one run with one
 * description, as if the runs had been a single one. CombineDocuments first has ReadDocument load
 * and check each path, then passes the documents one at a time to a Combiner, whose Add sums
 * totals, failures and histograms and widens the common time span. The per-second series must wait
 * for Finish, because its entries are laid out from the earliest copying start, known once the
 * last document is added. Missing or mistyped fields surface as exceptions from the JSON library,
 * which CombineDocuments turns into error texts.
 */
#include "report/combined_documents.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "metrics/latency_recorder.h"

namespace client_robot::report {

using metrics::CoarseLatency;
using metrics::CopyOutcome;
using metrics::FindReason;
using metrics::kCoarseLatencyShift;
using metrics::kMostSeriesEntries;
using metrics::LatencyBucketOf;
using metrics::LatencySnapshot;
using metrics::RunSnapshot;
using metrics::SeriesEntry;
namespace {

using DocumentJson = nlohmann::json;
using std::chrono::nanoseconds;
using SystemTime = std::chrono::system_clock::time_point;

// ReadDocument refuses a document whose version differs, before Add reads its other fields by
// name.
constexpr int kCombinedVersion = 2;

// Rounds instead of truncating: a decimal fraction is seldom exact as a double, and its product
// can land just under the whole nanosecond.
nanoseconds FromSeconds(double seconds) {
  return nanoseconds(static_cast<int64_t>(std::llround(seconds * 1e9)));
}

// "2024-03-05T09:07:02.120Z", as the documents write their times.
std::optional<SystemTime> ParseUtc(const DocumentJson& value) {
  if (!value.is_string()) return std::nullopt;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
  char zone = 0;
  // Eight conversions must succeed, the eighth being the zone letter. A fraction of more than
  // three digits fails here, since its fourth digit is read as the zone.
  if (std::sscanf(value.get<std::string>().c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3d%c", &year, &month,
                  &day, &hour, &minute, &second, &millisecond, &zone) != 8 ||
      zone != 'Z') {
    return std::nullopt;
  }
  const std::chrono::year_month_day date{std::chrono::year(year),
                                         std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Refuses a day the month does not have: sys_days would turn 2024-02-30 into 1 March.
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
         std::chrono::seconds(second) + std::chrono::milliseconds(millisecond);
}

// Adds a document's histogram ({"count", "sum_seconds", "max_seconds", "buckets"}) to
// `latency` and `sum`, bucket by bucket.
void AddHistogram(const DocumentJson& histogram, LatencySnapshot& latency, nanoseconds& sum) {
  // A histogram the document lacks comes in as null and adds nothing.
  if (!histogram.is_object()) return;
  for (const DocumentJson& bucket : histogram.at("buckets")) {
    // A bucket is a pair of its low bound and its count. The bound is mapped to an index again, so
    // documents may leave buckets out; the total grows with the counts and so agrees with them.
    const auto low = bucket.at(0).get<uint64_t>();
    const auto count = bucket.at(1).get<uint64_t>();
    latency.counts[LatencyBucketOf(low)] += count;
    latency.total += count;
  }
  sum += FromSeconds(histogram.at("sum_seconds").get<double>());
  latency.max = std::max(latency.max, FromSeconds(histogram.at("max_seconds").get<double>()));
}

// A second's latency from a document, which gives only its p50, p99 and largest: held as
// those values, so that a combined second's percentiles are the largest of its documents'.
void AddEntryLatency(const DocumentJson& latency, uint64_t copies, CoarseLatency& into) {
  if (!latency.is_object() || copies == 0) return;
  const auto place = [&](const DocumentJson& value, uint64_t n) {
    // A percentile given as null places no copies, and the total does not count them either.
    if (!value.is_number() || n == 0) return;
    const auto ns =
        static_cast<uint64_t>(std::max<int64_t>(FromSeconds(value.get<double>()).count(), 0));
    // The fine bucket's index is shifted down, so neighbouring fine buckets share one coarse
    // bucket.
    into.counts[LatencyBucketOf(ns) >> kCoarseLatencyShift] += n;
    into.total += n;
  };
  // Half of the copies at the p50, all but one in a hundred at the p99, the rest at the max.
  const uint64_t below_p50 = (copies + 1) / 2;
  // For 200 copies, 100 are placed at the p50, 98 at the p99 and 2 at the max. Below 100 copies
  // the integer division gives 0 and none is placed at the max, which into.max still records.
  const uint64_t below_p99 = std::max<uint64_t>(copies - copies / 100, below_p50) - below_p50;
  place(latency.at("p50"), below_p50);
  place(latency.at("p99"), below_p99);
  place(latency.at("max"), copies - below_p50 - below_p99);
  into.max = std::max(into.max, FromSeconds(latency.at("max").get<double>()));
}

// Inverts RunEnding::Word() by trying each kind in the list, so the words are spelled in one
// place. A kind missing from the list reads back as kUnknown.
RunEnding::Kind KindOfWord(const std::string& word) {
  for (const auto kind :
       {RunEnding::Kind::kCount, RunEnding::Kind::kDuration, RunEnding::Kind::kStages,
        RunEnding::Kind::kSignal, RunEnding::Kind::kCollision, RunEnding::Kind::kNothingToCopy}) {
    if (RunEnding{.kind = kind}.Word() == word) return kind;
  }
  return RunEnding::Kind::kUnknown;
}

template <class T>
std::optional<T> Optional(const DocumentJson& value) {
  // Null alone means none; for an absent key the caller's at() has already thrown.
  if (value.is_null()) return std::nullopt;
  return value.get<T>();
}

// What is summed over the documents where every document has it, else none.
template <class T>
void AddAll(std::optional<T>& sum, bool& all, const DocumentJson& value) {
  // One null spoils the sum for good, whatever the order: 5, null, 7 leaves none, because `all`
  // stays false and the 7 is not added.
  if (value.is_null()) {
    all = false;
    sum.reset();
    return;
  }
  if (all) sum = sum.value_or(T{}) + value.get<T>();
}

// A document that passed ReadDocument, with its times already parsed. Without a copying_start its
// seconds are left out of the combined series.
struct Document {
  std::string path;
  DocumentJson json;
  SystemTime start;
  std::optional<SystemTime> copying_start;
};

// Gathers the documents: Add once for each, then Finish once, which moves the result out. It keeps
// pointers to the documents, so they must stay in place until Finish returns. After an Add that
// threw, the totals are partly updated and the combiner must be dropped.
class Combiner {
 public:
  void Add(const Document& document);
  CombinedRun Finish();

 private:
  void AddFailures(const DocumentJson& failures);
  void AddSeries(const Document& document);

  CombinedRun out_;
  std::optional<SystemTime> start_, end_, copying_start_, copying_end_;
  // Element name to the path of the first document that had it.
  std::map<std::string, std::string> element_paths_;
  // Ordered, so that Finish lists the server errors by ascending number.
  std::map<uint16_t, uint64_t> server_errors_;
  // Each stays true until a document has null for its figure; see AddAll.
  bool all_slots_due_ = true, all_rates_ = true, all_counts_ = true;
  std::optional<uint64_t> slots_due_;
  std::optional<double> rate_;
  std::optional<int64_t> count_;
  // The word of the document added last; same_ending_ turns false at the first difference and
  // stays so.
  std::optional<std::string> ended_by_;
  bool same_ending_ = true;
  std::vector<const Document*> documents_;
};

void Combiner::Add(const Document& document) {
  const DocumentJson& json = document.json;
  RunSnapshot& run = out_.run;
  documents_.push_back(&document);
  // The cast is needed because the system clock's tick may be coarser than a nanosecond, depending
  // on the platform.
  const SystemTime end =
      document.start + std::chrono::duration_cast<SystemTime::duration>(
                           FromSeconds(json.at("elapsed_seconds").get<double>()));
  // value_or lets the first document stand as its own minimum; the same pattern serves the other
  // bounds.
  start_ = std::min(start_.value_or(document.start), document.start);
  end_ = std::max(end_.value_or(end), end);
  if (document.copying_start) {
    const SystemTime copying_end =
        *document.copying_start + std::chrono::duration_cast<SystemTime::duration>(
                                      FromSeconds(json.at("copying_seconds").get<double>()));
    copying_start_ =
        std::min(copying_start_.value_or(*document.copying_start), *document.copying_start);
    copying_end_ = std::max(copying_end_.value_or(copying_end), copying_end);
  }
  for (const DocumentJson& element : json.at("elements")) {
    const auto name = element.at("name").get<std::string>();
    // The first path is kept, so a name found in a, b and c is reported as "in a and b" and "in a
    // and c". The element is still listed each time, not merged.
    if (const auto seen = element_paths_.find(name); seen != element_paths_.end()) {
      out_.collisions.push_back(fmt::format("{} in {} and {}", name, seen->second, document.path));
    } else {
      element_paths_.emplace(name, document.path);
    }
    run.elements.push_back({.name = name,
                            .inserted = element.at("inserted").get<uint64_t>(),
                            .failed = element.at("failed").get<uint64_t>(),
                            .first_alarm_seq = Optional<int64_t>(element.at("first_alarm_seq")),
                            .last_alarm_seq = Optional<int64_t>(element.at("last_alarm_seq"))});
    out_.description.elements.push_back(name);
  }
  AddFailures(json.at("failures"));
  // Null means the run was not pipelined, while a 0 still marks the combined run as pipelined. The
  // slots let go mark it as paced in the same way, which Finish relies on.
  if (!json.at("in_doubt").is_null()) {
    run.pipelined = true;
    run.in_doubt += json.at("in_doubt").get<uint64_t>();
  }
  if (!json.at("slots_let_go").is_null()) {
    run.paced = true;
    run.slots_let_go += json.at("slots_let_go").get<uint64_t>();
  }
  AddAll(slots_due_, all_slots_due_, json.at("slots_due"));
  const DocumentJson& histograms = json.at("histograms");
  AddHistogram(histograms.at("latency_seconds"), run.copy_latency, run.copy_duration.sum);
  // AddHistogram would skip a null by itself; the test is here for the flag.
  if (!histograms.at("latency_from_schedule_seconds").is_null()) {
    run.from_schedule = true;
    AddHistogram(histograms.at("latency_from_schedule_seconds"), run.latency_from_schedule,
                 run.latency_from_schedule_histogram.sum);
  }
  // These two histograms may be absent from the document, so value() supplies null where at()
  // would throw.
  AddHistogram(histograms.value("schedule_delay_seconds", DocumentJson()), run.schedule_latency,
               run.schedule_delay.sum);
  AddHistogram(histograms.value("failed_duration_seconds", DocumentJson()), run.failed_latency,
               run.failed_duration.sum);
  const DocumentJson& settings = json.at("settings");
  RunDescription& description = out_.description;
  description.version = json.at("program_version").get<std::string>();
  // The document was pushed above, so a size of 1 means the first one: the sum then starts from 0,
  // not from the description's default. Runs of 8 and 4 workers give 12.
  description.workers =
      (documents_.size() == 1 ? 0 : description.workers) + settings.at("workers").get<int64_t>();
  run.workers = description.workers;
  description.templates = std::max(description.templates, settings.at("templates").get<int64_t>());
  description.prepare_once = description.prepare_once || settings.at("prepare_once").get<bool>();
  if (!settings.at("pipeline").is_null()) description.pipeline = settings.at("pipeline").get<int>();
  // The runs' rates add up: 100 and 50 copies a second make 150. If one run has no rate, the whole
  // has none; the count follows the same rule.
  AddAll(rate_, all_rates_, settings.at("rate"));
  AddAll(count_, all_counts_, settings.at("count"));
  // Durations are not added: the longest one stands for the whole.
  if (const auto duration = Optional<double>(settings.at("duration_seconds"))) {
    description.duration =
        std::max(description.duration.value_or(nanoseconds(0)), FromSeconds(*duration));
  }
  const auto ended_by = json.at("ended_by").get<std::string>();
  if (ended_by_ && *ended_by_ != ended_by) same_ending_ = false;
  ended_by_ = ended_by;
}

void Combiner::AddFailures(const DocumentJson& failures) {
  RunSnapshot& run = out_.run;
  for (const DocumentJson& failure : failures) {
    const auto kind = failure.at("kind").get<std::string>();
    const auto copies = failure.at("copies").get<uint64_t>();
    const DocumentJson& reason = failure.at("first_reason");
    const auto keep_reason = [&](CopyOutcome::Kind outcome, uint16_t number) {
      // The first reason met for a kind and error number is kept, in the order the documents were
      // added.
      if (reason.is_string() && !FindReason(run.first_failure_reasons, outcome, number)) {
        run.first_failure_reasons.push_back(
            {.kind = outcome, .server_error = number, .text = reason.get<std::string>()});
      }
    };
    if (kind == "server_error") {
      const auto number = failure.at("server_error").get<uint16_t>();
      server_errors_[number] += copies;
      keep_reason(CopyOutcome::Kind::kServerError, number);
    } else if (kind == "other_server_errors") {
      run.other_server_errors += copies;
    } else if (kind == "connection_lost") {
      run.connection_lost += copies;
      keep_reason(CopyOutcome::Kind::kConnectionLost, 0);
    } else if (kind == "dial_failed") {
      run.dial_failed += copies;
      keep_reason(CopyOutcome::Kind::kDialFailed, 0);
    } else {
      // Refused rather than skipped, since its copies would otherwise silently be missing from the
      // totals.
      throw std::invalid_argument(fmt::format("unknown kind of failure \"{}\"", kind));
    }
  }
}

// Each document's entries go into the combined second of their wall-clock start.
void Combiner::AddSeries(const Document& document) {
  if (!document.copying_start || !copying_start_) return;
  std::vector<SeriesEntry>& seconds = out_.run.seconds;
  const nanoseconds step = seconds.front().length;
  const nanoseconds offset = *document.copying_start - *copying_start_;
  for (const DocumentJson& entry : document.json.at("seconds")) {
    const nanoseconds at = offset + FromSeconds(entry.at("start_seconds").get<double>());
    // With an offset of 2.4 s and a step of 1 s, an entry starting at 3 s lies at 5.4 s and goes
    // into entry 5. It goes there whole, not split over the two it overlaps; a start beyond the
    // last entry is clamped to the last.
    SeriesEntry& into =
        seconds[std::min(static_cast<size_t>(std::max<int64_t>(at / step, 0)), seconds.size() - 1)];
    if (const auto due = Optional<uint64_t>(entry.at("slots_due"))) {
      into.slots_due = into.slots_due.value_or(0) + *due;
    }
    const auto inserted = entry.at("inserted").get<uint64_t>();
    into.inserted += inserted;
    into.failed += entry.at("failed").get<uint64_t>();
    into.let_go += Optional<uint64_t>(entry.at("let_go")).value_or(0);
    into.in_doubt += Optional<uint64_t>(entry.at("in_doubt")).value_or(0);
    // The document's percentiles weigh as many copies as it inserted in that entry.
    AddEntryLatency(entry.at("latency_seconds"), inserted, into.latency);
    AddEntryLatency(entry.at("latency_from_schedule_seconds"), inserted,
                    into.latency_from_schedule);
  }
}

CombinedRun Combiner::Finish() {
  RunSnapshot& run = out_.run;
  for (const auto& [number, copies] : server_errors_) run.server_errors.push_back({number, copies});
  run.start_time = start_.value_or(SystemTime());
  if (start_ && end_) run.elapsed = *end_ - *start_;
  run.slots_due = slots_due_;
  out_.description.rate = rate_;
  out_.description.count = count_;
  // Documents that ended in different ways, or no documents at all, give kUnknown.
  out_.ending.kind = same_ending_ && ended_by_ ? KindOfWord(*ended_by_) : RunEnding::Kind::kUnknown;
  if (out_.ending.kind == RunEnding::Kind::kSignal) {
    // kSignal here means that each document ended by a signal, so there is a first one, and its
    // signal is named.
    out_.ending.request = documents_.front()->json.at("signal").get<std::string>();
  }
  run.has_series = true;
  if (copying_start_ && copying_end_) {
    run.copying_start_time = copying_start_;
    run.copying = *copying_end_ - *copying_start_;
    // The documents' longest entries, doubled until no more than an hour's worth are needed.
    nanoseconds step = std::chrono::seconds(1);
    for (const Document* document : documents_) {
      for (const DocumentJson& entry : document->json.at("seconds")) {
        // A document's last entry has no say in the step, so an odd length there cannot widen the
        // combined entries. The comparison is by address, so `entry` must remain a reference.
        if (&entry != &document->json.at("seconds").back()) {
          step = std::max(step, FromSeconds(entry.at("length_seconds").get<double>()));
        }
      }
    }
    // The division rounds up: 10.5 s in steps of 1 s needs 11 entries, exactly 10 s needs 10.
    while ((run.copying + step - nanoseconds(1)) / step >
           static_cast<int64_t>(kMostSeriesEntries)) {
      step *= 2;
    }
    // At least one entry is made, since AddSeries reads seconds.front() and clamps to size() - 1.
    const auto count =
        static_cast<size_t>(std::max<int64_t>((run.copying + step - nanoseconds(1)) / step, 1));
    run.seconds.resize(count);
    for (size_t i = 0; i < count; ++i) {
      run.seconds[i].start = static_cast<int64_t>(i) * step;
      // The last entry is cut at the end of copying: for 10.5 s, entry 10 starts at 10 s and is
      // 0.5 s long.
      run.seconds[i].length = std::min(step, run.copying - run.seconds[i].start);
      // In a paced run an entry without due slots must read 0, not none; AddSeries leaves the
      // figure alone where a document has null.
      if (run.paced) run.seconds[i].slots_due = 0;
    }
    // Must follow the sizing above, because AddSeries takes the step and the number of entries
    // from run.seconds.
    for (const Document* document : documents_) AddSeries(*document);
  }
  // A member is not moved on return by itself; the explicit move avoids copying the elements and
  // series, and leaves the combiner spent.
  return std::move(out_);
}

std::expected<Document, std::string> ReadDocument(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return std::unexpected(fmt::format("{}: cannot be read", path));
  std::ostringstream text;
  text << file.rdbuf();
  Document document{.path = path,
                    .json = DocumentJson::parse(text.str(), nullptr, false),
                    .start = {},
                    .copying_start = std::nullopt};
  if (!document.json.is_object()) return std::unexpected(fmt::format("{}: not JSON", path));
  // An absent version becomes null, is refused and shows as "null" in the message.
  const DocumentJson& version = document.json.value("version", DocumentJson());
  if (!version.is_number_integer() || version.get<int>() != kCombinedVersion) {
    return std::unexpected(fmt::format("{}: not a summary document of version {} (its version: {})",
                                       path, kCombinedVersion, version.dump()));
  }
  const auto start = ParseUtc(document.json.value("start_time", DocumentJson()));
  if (!start) return std::unexpected(fmt::format("{}: start_time is not a UTC time", path));
  document.start = *start;
  document.copying_start = ParseUtc(document.json.value("copying_start_time", DocumentJson()));
  return document;
}

}  // namespace

// Stops at the first document that cannot be read or added and returns its reason; no partial
// result is given.
std::expected<CombinedRun, std::string> CombineDocuments(const std::vector<std::string>& paths) {
  std::vector<Document> documents;
  // The vector is filled completely before the combiner takes addresses of its elements; growing
  // it later could move them.
  documents.reserve(paths.size());
  for (const std::string& path : paths) {
    auto document = ReadDocument(path);
    if (!document) return std::unexpected(document.error());
    documents.push_back(std::move(*document));
  }
  Combiner combiner;
  for (const Document& document : documents) {
    try {
      combiner.Add(document);
    } catch (const std::exception& error) {
      return std::unexpected(
          fmt::format("{}: not a summary document: {}", document.path, error.what()));
    }
  }
  // Finish reads the entries of several documents together, so its error cannot name one path as
  // those from Add do.
  try {
    return combiner.Finish();
  } catch (const std::exception& error) {
    return std::unexpected(fmt::format("the documents' series: {}", error.what()));
  }
}

}  // namespace client_robot::report
