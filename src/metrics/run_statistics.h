#pragma once
// The figures of one replay run, recorded by the workers as copies end and read by the
// progress lines, the summary and the metrics endpoint as snapshots. Every recording call
// is lock-free and allocates nothing (the elements are fixed when the run starts), but the
// first reason of each kind of failure, kept once under a lock, and a copy when the rows
// are recorded: under its recorder's own lock (metrics/row_record_shards.h).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/copy_outcome.h"
#include "metrics/failure_reasons.h"
#include "metrics/instruments.h"
#include "metrics/latency_recorder.h"
#include "metrics/row_record.h"
#include "metrics/row_record_shards.h"
#include "metrics/second_series.h"
#include "metrics/stage_statistics.h"

namespace client_robot::metrics {

struct CopyRecord {
  size_t element = 0;     // index into the run's elements
  int64_t alarm_seq = 0;  // the sequence number the copy used
  CopyOutcome outcome;
  int64_t id = 0;  // the key the server gave the copy's row; 0 when it named none
  std::chrono::nanoseconds duration{0};  // the whole insert transaction
  // How long after its due time the copy started; only when the run has a rate.
  std::optional<std::chrono::nanoseconds> schedule_delay;
  // When the copy was due, from the start of the copies; only when the run has a rate.
  std::optional<std::chrono::nanoseconds> due = std::nullopt;
  // When the copy ended, from the start of the copies.
  std::optional<std::chrono::nanoseconds> ended = std::nullopt;
  // The recorder (a worker's index): its own shard of the record of rows. Any value is
  // right; recorders that share one share its lock.
  size_t shard = 0;
};

// What a run with a rate counts beyond the schedule delay, when asked: the latency from
// schedule (the delay and the insert together), the slots due, and the stages' figures.
struct ScheduleFigures {
  bool latency_from_schedule = false;
  std::optional<double> rate = std::nullopt;    // a constant rate
  std::optional<int64_t> count = std::nullopt;  // no more slots are due than this
  std::optional<LoadShape> stages = std::nullopt;
};

// Distinct server error numbers counted one by one; any further ones are counted together.
inline constexpr size_t kServerErrorKinds = 32;

struct ElementSnapshot {
  std::string name;  // TYPE/ID
  uint64_t inserted = 0;
  uint64_t failed = 0;
  std::optional<int64_t> first_alarm_seq;  // none until a copy used one
  std::optional<int64_t> last_alarm_seq;
};

struct ServerErrorCount {
  uint16_t number = 0;
  uint64_t copies = 0;
};

struct RunSnapshot {
  std::chrono::nanoseconds elapsed{0};  // since the run started
  // Since the copies began (the database opened and the templates read); 0 before.
  std::chrono::nanoseconds copying{0};
  std::chrono::system_clock::time_point start_time;
  bool paced = false;      // the run has a rate: slots and schedule delays apply
  bool pipelined = false;  // copies in flight on a connection (-pipeline): in_doubt applies
  int64_t workers = 0;
  std::vector<ElementSnapshot> elements;
  std::vector<ServerErrorCount> server_errors;  // by number, ascending
  uint64_t other_server_errors = 0;  // numbers beyond the kServerErrorKinds counted apart
  uint64_t connection_lost = 0;
  uint64_t dial_failed = 0;
  uint64_t in_doubt = 0;  // failed copies that the table may hold all the same
  uint64_t slots_let_go = 0;
  uint64_t connections_opened = 0;
  // The insert's duration and latency count inserted copies only; the failed ones' are
  // kept apart. The schedule delay counts every copy started.
  DurationHistogramSnapshot copy_duration;
  DurationHistogramSnapshot schedule_delay;
  LatencySnapshot copy_latency;
  LatencySnapshot schedule_latency;
  DurationHistogramSnapshot failed_duration;
  LatencySnapshot failed_latency;
  // The latency from schedule of inserted copies, when the run counts it.
  bool from_schedule = false;
  DurationHistogramSnapshot latency_from_schedule_histogram;
  LatencySnapshot latency_from_schedule;
  // The slots due since the copies began and the rate asked for now, when the run counts
  // them (see ScheduleFigures).
  std::optional<uint64_t> slots_due;
  std::optional<double> target_rate;
  std::optional<StagesSnapshot> stages;
  // The first reason of each kind of failure that has one.
  std::vector<FailureReason> first_failure_reasons;
  // When the copies began; none before.
  std::optional<std::chrono::system_clock::time_point> copying_start_time;
  // The run second by second, when the run keeps its series and the snapshot asks for it.
  bool has_series = false;
  std::vector<SeriesEntry> seconds;

  uint64_t Inserted() const;
  uint64_t Failed() const;
  uint64_t Attempted() const { return Inserted() + Failed(); }
};

// The mean target rate from `before` to `now`: the slots due in between over its length
// (none before the copies began counting them); none when the run counts no slots.
std::optional<double> MeanTargetRate(const RunSnapshot& now, const RunSnapshot& before);

class RunStatistics {
 public:
  using SteadyClock = std::chrono::steady_clock;

  // `elements` in the run's order (a CopyRecord names them by index); `paced` when the
  // run has a rate.
  RunStatistics(std::vector<std::string> elements, bool paced,
                std::chrono::system_clock::time_point start_time, SteadyClock::time_point start,
                ScheduleFigures figures = {});
  RunStatistics(const RunStatistics&) = delete;
  RunStatistics& operator=(const RunStatistics&) = delete;

  // The run's elements once its start has chosen them (from patterns, lists, shards), in
  // place of those given at construction; before any copy is recorded. A snapshot taken
  // meanwhile shows the one list or the other.
  void SetElements(std::vector<std::string> elements);

  void RecordCopy(const CopyRecord& copy) noexcept;
  // Why a failed copy failed; only the first reason of each kind is kept.
  void RecordFailureReason(const CopyOutcome& outcome, std::string_view reason) {
    failure_reasons_.Record(outcome, reason);
  }
  // `slots` let go; with stages, those just before slot `next`.
  void RecordSlotsLetGo(uint64_t slots, int64_t next = 0) noexcept {
    slots_let_go_.Add(slots);
    if (stages_) stages_->RecordLetGo(next, slots);
    if (series_) series_->RecordLetGo(next, slots);
  }
  void RecordConnectionOpened(uint64_t connections = 1) noexcept {
    connections_opened_.Add(connections);
  }
  void SetWorkers(int64_t workers) noexcept { workers_.Set(workers); }
  // The run keeps several copies in flight on a connection; set before recording starts.
  void SetPipelined(bool pipelined) noexcept { pipelined_ = pipelined; }
  // Keep the run second by second, its slots placed by `slots`; before recording starts.
  void KeepSeries(SlotTimes slots) { series_ = std::make_unique<SecondSeries>(std::move(slots)); }
  // The copies begin at `at`: the rate of the run counts from there.
  void RecordCopyingStarted(SteadyClock::time_point at) noexcept {
    copying_start_.Set(at.time_since_epoch().count());
  }

  // From now on the rows inserted are recorded too (metrics/row_record.h), `elements` in
  // the run's order, by `recorders` threads that name their shards 0 to recorders - 1
  // (CopyRecord::shard); set before recording starts.
  void RecordRows(std::vector<RowRecord::ElementKey> elements, size_t recorders = 1);
  bool RecordsRows() const { return rows_ != nullptr; }
  // The server gives the rows' keys `step` apart (auto_increment_increment): the record
  // keeps them as ranges with that step. After RecordRows, before recording starts.
  void SetRowIdStep(int64_t step) {
    if (rows_ != nullptr) rows_->SetIdStep(step);
  }

  // Everything recorded so far, as of `now`; the series only `with_series` (it is long).
  RunSnapshot Snapshot(SteadyClock::time_point now, bool with_series = false) const;
  // The same with the record of rows (none unless recorded), read together so that the
  // record adds up to the counts.
  struct SnapshotAndRows {
    RunSnapshot run;
    std::optional<RecordedRows> rows;
  };
  SnapshotAndRows SnapshotWithRows(SteadyClock::time_point now, bool with_series = false) const;
  // The largest copy duration and schedule delay since the last call, for interval lines.
  struct IntervalMax {
    std::chrono::nanoseconds copy_duration{0};
    std::chrono::nanoseconds schedule_delay{0};
    std::chrono::nanoseconds latency_from_schedule{0};
  };
  IntervalMax TakeIntervalMax() noexcept;

 private:
  struct Element {
    std::string name;
    Counter inserted;
    Counter failed;
    Gauge first_alarm_seq;  // kNoSeq until used
    Gauge last_alarm_seq;
  };
  struct ServerErrorSlot {
    std::atomic<uint32_t> number{0};  // 0: free
    Counter copies;
  };

  void CountServerError(uint16_t number) noexcept;
  void AddScheduleFigures(RunSnapshot& snapshot) const;

  const std::chrono::system_clock::time_point start_time_;
  const SteadyClock::time_point start_;
  const bool paced_;
  bool pipelined_ = false;
  struct ElementTable {
    size_t count = 0;
    std::unique_ptr<Element[]> items;
  };
  static std::shared_ptr<ElementTable> MakeTable(std::vector<std::string> names);

  // Read by snapshots; the copies are recorded through `recording_`, the same table,
  // which is set before any copy.
  std::atomic<std::shared_ptr<ElementTable>> table_;
  ElementTable* recording_ = nullptr;
  std::array<ServerErrorSlot, kServerErrorKinds> server_errors_{};
  Counter other_server_errors_;
  Counter connection_lost_;
  Counter dial_failed_;
  Counter in_doubt_;
  Counter slots_let_go_;
  Counter connections_opened_;
  Gauge workers_;
  Gauge copying_start_;  // kNotCopying until the copies begin, then steady clock ticks
  // Each duration goes into two instruments, as neither can be read from the other: the
  // histograms give the endpoint its fixed `le` buckets (kDurationBucketBounds are not
  // bucket bounds of the recorders) and the exact sum; the recorders give the progress
  // lines and the summary their percentiles and the largest duration of an interval.
  DurationHistogram copy_duration_;
  DurationHistogram schedule_delay_;
  LatencyRecorder copy_latency_;
  LatencyRecorder schedule_latency_;
  // A failed copy's duration (a refused dial, a broken connection) is no latency of the
  // database: it is kept apart, so that a quick failure does not lower the percentiles.
  DurationHistogram failed_duration_;
  LatencyRecorder failed_latency_;
  const ScheduleFigures figures_;
  DurationHistogram latency_from_schedule_histogram_;
  LatencyRecorder latency_from_schedule_;
  std::unique_ptr<StageStatistics> stages_;  // with stages
  std::unique_ptr<SecondSeries> series_;     // when kept
  FirstFailureReasons failure_reasons_;
  // When the rows are recorded; a copy is counted under its shard's lock.
  std::unique_ptr<RowRecordShards> rows_;
};

}  // namespace client_robot::metrics
