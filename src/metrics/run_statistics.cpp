/*
 * Counts what becomes of a run's copies while worker threads record them, and turns those counts
 * into plain snapshot values for reading. RecordCopy fans one finished copy out to its element,
 * the outcome totals, the latency instruments and, when kept, the rows, stages and series.
 * Snapshot reads the same atomics one after another, so it can fall between two counts of one
 * copy; SnapshotWithRows closes that gap through the shard locks. The element table, the rows and
 * the series have to be in place before the first copy, as recording reads their pointers without
 * a lock.
 */
#include "metrics/run_statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace client_robot::metrics {
namespace {

// Marks a first or last sequence number not yet used; alarm_seq values are at least 0.
constexpr int64_t kNoFirstSeq = std::numeric_limits<int64_t>::max();
// The two marks sit at opposite ends of the range, so the first real number replaces either:
// LowerTo moves down from the maximum, RaiseTo up from the minimum.
constexpr int64_t kNoLastSeq = std::numeric_limits<int64_t>::min();
// Zero could not serve as the mark, since it is a possible steady clock tick count.
constexpr int64_t kNotCopying = std::numeric_limits<int64_t>::min();

}  // namespace

uint64_t RunSnapshot::Inserted() const {
  uint64_t sum = 0;
  for (const ElementSnapshot& element : elements) sum += element.inserted;
  return sum;
}

uint64_t RunSnapshot::Failed() const {
  uint64_t sum = 0;
  for (const ElementSnapshot& element : elements) sum += element.failed;
  return sum;
}

// With 100 slots due before, 250 now and 10 s between the snapshots, the result is 15 a second.
// Snapshots no time apart, or in the wrong order, give none instead of a division by zero or a
// negative rate.
std::optional<double> MeanTargetRate(const RunSnapshot& now, const RunSnapshot& before) {
  if (!now.slots_due || !now.target_rate) return std::nullopt;
  const double seconds = std::chrono::duration<double>(now.elapsed - before.elapsed).count();
  if (seconds <= 0) return std::nullopt;
  // A missing earlier count stands for 0. The minimum keeps the unsigned subtraction below from
  // wrapping: 120 before and 100 now gives a rate of 0, not a huge one.
  const uint64_t earlier = std::min(before.slots_due.value_or(0), *now.slots_due);
  return static_cast<double>(*now.slots_due - earlier) / seconds;
}

// stages_ is built from the member figures_, because the parameter has been moved from by then.
// This relies on figures_ being declared before stages_ in the class.
RunStatistics::RunStatistics(std::vector<std::string> elements, bool paced,
                             std::chrono::system_clock::time_point start_time,
                             SteadyClock::time_point start, ScheduleFigures figures)
    : start_time_(start_time),
      start_(start),
      paced_(paced),
      figures_(std::move(figures)),
      stages_(figures_.stages ? std::make_unique<StageStatistics>(*figures_.stages) : nullptr) {
  copying_start_.Set(kNotCopying);
  SetElements(std::move(elements));
}

// The table is complete, marks included, before SetElements publishes it, so a snapshot cannot
// meet a half-filled one.
std::shared_ptr<RunStatistics::ElementTable> RunStatistics::MakeTable(
    std::vector<std::string> names) {
  auto table = std::make_shared<ElementTable>();
  table->count = names.size();
  table->items = std::make_unique<Element[]>(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    table->items[i].name = std::move(names[i]);
    table->items[i].first_alarm_seq.Set(kNoFirstSeq);
    table->items[i].last_alarm_seq.Set(kNoLastSeq);
  }
  return table;
}

void RunStatistics::SetElements(std::vector<std::string> elements) {
  auto table = MakeTable(std::move(elements));
  // Taken before the move on the next line, which leaves `table` null. The raw pointer stays valid
  // because table_ owns the same table; a replaced table lives on until the last snapshot reading
  // it lets go. A new table starts its counts from zero.
  recording_ = table.get();
  table_.store(std::move(table));
}

void RunStatistics::RecordRows(std::vector<RowRecord::ElementKey> elements, size_t recorders) {
  rows_ = std::make_unique<RowRecordShards>(std::move(elements), recorders);
}

void RunStatistics::RecordCopy(const CopyRecord& copy) noexcept {
  // The counts below change under the lock of the copy's shard of the record of rows,
  // which a snapshot with the record holds.
  std::unique_lock<std::mutex> shard_lock;
  if (rows_ != nullptr) {
    shard_lock = rows_->Record(copy.shard, copy.element, copy.alarm_seq, copy.id, copy.outcome);
  }
  // An index outside the table skips only the element's figures; the outcome and latency counts
  // below still include the copy.
  if (copy.element < recording_->count) {
    Element& element = recording_->items[copy.element];
    (copy.outcome.kind == CopyOutcome::Kind::kInserted ? element.inserted : element.failed).Add();
    // Failed copies move these bounds too, since they also used their number.
    element.first_alarm_seq.LowerTo(copy.alarm_seq);
    element.last_alarm_seq.RaiseTo(copy.alarm_seq);
  }
  // An inserted copy adds nothing here: its count is the element's, and RunSnapshot::Inserted sums
  // those.
  switch (copy.outcome.kind) {
    case CopyOutcome::Kind::kInserted: break;
    case CopyOutcome::Kind::kServerError: CountServerError(copy.outcome.server_error); break;
    case CopyOutcome::Kind::kConnectionLost: connection_lost_.Add(); break;
    case CopyOutcome::Kind::kDialFailed: dial_failed_.Add(); break;
  }
  // Counted on top of the kind, so one copy can be both failed and in doubt.
  if (copy.outcome.in_doubt) in_doubt_.Add();
  const bool inserted = copy.outcome.kind == CopyOutcome::Kind::kInserted;
  if (inserted) {
    copy_duration_.Record(copy.duration);
    copy_latency_.Record(copy.duration);
  } else {
    failed_duration_.Record(copy.duration);
    failed_latency_.Record(copy.duration);
  }
  if (copy.schedule_delay) {
    schedule_delay_.Record(*copy.schedule_delay);
    schedule_latency_.Record(*copy.schedule_delay);
    if (figures_.latency_from_schedule) {
      // A copy that started 200 ms late and took 50 ms has a latency from schedule of 250 ms.
      const std::chrono::nanoseconds from_schedule = *copy.schedule_delay + copy.duration;
      if (inserted) {
        latency_from_schedule_histogram_.Record(from_schedule);
        latency_from_schedule_.Record(from_schedule);
      }
      if (stages_ && copy.due) {
        // The second argument is when the copy really started: due at 3 s with a delay of 200 ms
        // gives 3.2 s. Failed copies are passed on as well, marked by `inserted`.
        stages_->RecordCopy(*copy.due, *copy.due + *copy.schedule_delay, from_schedule, inserted);
      }
    }
  }
  if (series_) {
    std::optional<std::chrono::nanoseconds> from_schedule;
    if (copy.schedule_delay && figures_.latency_from_schedule) {
      from_schedule = *copy.schedule_delay + copy.duration;
    }
    // A copy without an end time is counted in the first second of the series.
    series_->RecordCopy(copy.ended.value_or(std::chrono::nanoseconds(0)), copy.duration, inserted,
                        copy.outcome.in_doubt, from_schedule);
  }
}

void RunStatistics::CountServerError(uint16_t number) noexcept {
  // Slots are claimed in order and never freed, so the first free slot ends the search.
  const uint32_t key = uint32_t{number} + 1;
  for (ServerErrorSlot& slot : server_errors_) {
    uint32_t held = slot.number.load(std::memory_order_relaxed);
    // On success `held` stays 0, which the test below takes as claimed. The strong form matters: a
    // weak exchange may fail for no reason and leave `held` at 0 with the slot still free.
    if (held == 0 && !slot.number.compare_exchange_strong(held, key, std::memory_order_relaxed)) {
      // Another thread claimed it first: `held` now names what it holds.
    }
    if (held == 0 || held == key) {
      slot.copies.Add();
      return;
    }
  }
  // Reached only when every slot holds some other number.
  other_server_errors_.Add();
}

RunStatistics::SnapshotAndRows RunStatistics::SnapshotWithRows(SteadyClock::time_point now,
                                                               bool with_series) const {
  if (rows_ == nullptr) return {.run = Snapshot(now, with_series), .rows = std::nullopt};
  SnapshotAndRows taken;
  // The callback fills taken.run while Read has the shards locked, so no copy is added to the rows
  // but missing from the counts.
  taken.rows = rows_->Read([&] { taken.run = Snapshot(now, with_series); });
  return taken;
}

RunSnapshot RunStatistics::Snapshot(SteadyClock::time_point now, bool with_series) const {
  RunSnapshot snapshot;
  snapshot.elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - start_);
  if (const int64_t copying = copying_start_.Value(); copying != kNotCopying) {
    const SteadyClock::time_point copying_start{SteadyClock::duration(copying)};
    // A `now` earlier than the start of the copies gives 0, not a negative time.
    snapshot.copying =
        std::max(std::chrono::nanoseconds(0),
                 std::chrono::duration_cast<std::chrono::nanoseconds>(now - copying_start));
    // The wall clock time is derived from the steady clock: a run started at 12:00:00 whose copies
    // began 3 s later shows 12:00:03, even if the system clock was set in between.
    snapshot.copying_start_time =
        start_time_ +
        std::chrono::duration_cast<std::chrono::system_clock::duration>(copying_start - start_);
  }
  snapshot.start_time = start_time_;
  snapshot.paced = paced_;
  snapshot.pipelined = pipelined_;
  snapshot.workers = workers_.Value();
  // Holding the pointer keeps this table alive through the loop if SetElements swaps in another.
  const std::shared_ptr<ElementTable> table = table_.load();
  snapshot.elements.reserve(table->count);
  for (size_t i = 0; i < table->count; ++i) {
    const Element& element = table->items[i];
    ElementSnapshot& out = snapshot.elements.emplace_back();
    out.name = element.name;
    out.inserted = element.inserted.Value();
    out.failed = element.failed.Value();
    if (const int64_t first = element.first_alarm_seq.Value(); first != kNoFirstSeq) {
      out.first_alarm_seq = first;
    }
    if (const int64_t last = element.last_alarm_seq.Value(); last != kNoLastSeq) {
      out.last_alarm_seq = last;
    }
  }
  for (const ServerErrorSlot& slot : server_errors_) {
    const uint32_t key = slot.number.load(std::memory_order_relaxed);
    if (key == 0) break;
    // A slot can be seen claimed before its first copy is added; it is left out until then.
    if (const uint64_t copies = slot.copies.Value(); copies > 0) {
      snapshot.server_errors.push_back({static_cast<uint16_t>(key - 1), copies});
    }
  }
  // Slots are in the order the errors first appeared, not by number.
  std::ranges::sort(snapshot.server_errors, {}, &ServerErrorCount::number);
  snapshot.other_server_errors = other_server_errors_.Value();
  snapshot.connection_lost = connection_lost_.Value();
  snapshot.dial_failed = dial_failed_.Value();
  snapshot.in_doubt = in_doubt_.Value();
  snapshot.slots_let_go = slots_let_go_.Value();
  snapshot.connections_opened = connections_opened_.Value();
  snapshot.copy_duration = copy_duration_.Snapshot();
  snapshot.schedule_delay = schedule_delay_.Snapshot();
  snapshot.copy_latency = copy_latency_.Snapshot();
  snapshot.schedule_latency = schedule_latency_.Snapshot();
  snapshot.failed_duration = failed_duration_.Snapshot();
  snapshot.failed_latency = failed_latency_.Snapshot();
  snapshot.first_failure_reasons = failure_reasons_.Snapshot();
  // Needs snapshot.copying, set above, to work out the slots due.
  if (figures_.latency_from_schedule) AddScheduleFigures(snapshot);
  if (series_ && with_series) {
    snapshot.has_series = true;
    snapshot.seconds = series_->Snapshot(snapshot.copying);
  }
  return snapshot;
}

void RunStatistics::AddScheduleFigures(RunSnapshot& snapshot) const {
  snapshot.from_schedule = true;
  snapshot.latency_from_schedule_histogram = latency_from_schedule_histogram_.Snapshot();
  snapshot.latency_from_schedule = latency_from_schedule_.Snapshot();
  // Before the copies begin, slots_due, target_rate and the stages stay unset, so MeanTargetRate
  // gives none.
  if (copying_start_.Value() == kNotCopying) return;
  std::optional<int64_t> due;
  if (stages_) {
    const LoadShape& shape = stages_->shape();
    // Slots due before the end of the time copied; one due at this instant has not begun.
    due = shape.SlotsDueBefore(snapshot.copying + std::chrono::nanoseconds(1));
    snapshot.target_rate = shape.RateAt(snapshot.copying);
    snapshot.stages = stages_->Snapshot(snapshot.copying);
  } else if (figures_.rate) {
    // Slot k is due at k / rate, so slot 0 is due at once and the count rounds up: at 10 a second,
    // 0.25 s gives 3 slots, due at 0, 0.1 and 0.2 s.
    due = static_cast<int64_t>(
        std::ceil(std::chrono::duration<double>(snapshot.copying).count() * *figures_.rate));
    snapshot.target_rate = *figures_.rate;
  }
  if (due) {
    // Once the cap is reached slots_due stands still, so MeanTargetRate drops to 0 while
    // target_rate keeps the rate asked for.
    if (figures_.count) due = std::min(*due, *figures_.count);
    snapshot.slots_due = static_cast<uint64_t>(std::max<int64_t>(*due, 0));
  }
}

// Taking a maximum also starts the next interval, so two callers would split the intervals between
// them.
RunStatistics::IntervalMax RunStatistics::TakeIntervalMax() noexcept {
  return {copy_latency_.TakeIntervalMax(), schedule_latency_.TakeIntervalMax(),
          latency_from_schedule_.TakeIntervalMax()};
}

}  // namespace client_robot::metrics
