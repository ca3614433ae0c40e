#pragma once
// The run second by second: for each second of copying, the slots due in it, the copies
// that ended in it (inserted, failed, in doubt), the slots due in it that were let go, and
// the latency of its inserted copies (the insert's and from schedule). A run longer than an
// hour is shown in longer entries, at most kMostSeriesEntries of them.
//
// Everything is laid out when the run starts, in a fixed number of recording entries: the
// first hour in seconds, then 1,800 entries of 2 s, 1,800 of 4 s, and so on, ten times (to
// about 42 days; later copies count in the last entry). The memory is taken zeroed from
// the system and touched only where a second is recorded, so a short run holds only its
// seconds. Recording is a few relaxed atomic operations, without a lock or an allocation,
// and never grows with the run's length or its elements.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "common/load_shape.h"
#include "metrics/latency_recorder.h"

namespace client_robot::metrics {

inline constexpr size_t kMostSeriesEntries = 3600;

// Where a paced run's slots fall in time: with a constant `rate` or `stages`, at most
// `count` of them; neither for a run without a rate.
struct SlotTimes {
  std::optional<double> rate = std::nullopt;
  std::optional<LoadShape> stages = std::nullopt;
  std::optional<int64_t> count = std::nullopt;

  bool Paced() const { return rate.has_value() || stages.has_value(); }
  // The slots due in the first `copying` of the copies (the run's `slots_due`).
  int64_t DueBy(std::chrono::nanoseconds copying) const;
  // The slots due before `offset`, counted as DueOffset places them.
  int64_t DueBefore(std::chrono::nanoseconds offset) const;
  // When slot `k` is due, from the start of the copies.
  std::chrono::nanoseconds DueOffset(int64_t k) const;
};

// Latency in coarse buckets, four to each doubling of the duration (a percentile is the
// middle of its bucket, within 9 % of the duration), so that every second can hold one.
inline constexpr size_t kCoarseLatencyShift = 3;  // of LatencyBucketOf's 32 to a doubling
inline constexpr size_t kCoarseLatencyBuckets = kLatencyBucketCount >> kCoarseLatencyShift;

struct CoarseLatency {
  std::array<uint64_t, kCoarseLatencyBuckets> counts{};
  uint64_t total = 0;
  std::chrono::nanoseconds max{0};

  void Add(const CoarseLatency& other) noexcept;
  // As LatencySnapshot::Percentile: the middle of the bucket, never above the largest.
  std::optional<std::chrono::nanoseconds> Percentile(double quantile) const noexcept;
};

struct SeriesEntry {
  std::chrono::nanoseconds start{0};  // from the start of the copies
  std::chrono::nanoseconds length{0};
  std::optional<uint64_t> slots_due;  // paced runs
  uint64_t inserted = 0;              // copies that ended in it
  uint64_t failed = 0;
  uint64_t in_doubt = 0;
  uint64_t let_go = 0;  // slots due in it that were let go
  CoarseLatency latency;
  CoarseLatency latency_from_schedule;

  // Slots due over the length; none without slots.
  std::optional<double> TargetRate() const;
  void Add(const SeriesEntry& other);  // its counts and latencies, not its place
};

class SecondSeries {
 public:
  explicit SecondSeries(SlotTimes slots);
  SecondSeries(const SecondSeries&) = delete;
  SecondSeries& operator=(const SecondSeries&) = delete;

  const SlotTimes& slots() const { return slots_; }

  // A copy that ended `ended` after the start of the copies; its latency from schedule
  // when the run counts one (inserted copies only count a latency).
  void RecordCopy(std::chrono::nanoseconds ended, std::chrono::nanoseconds duration, bool inserted,
                  bool in_doubt,
                  std::optional<std::chrono::nanoseconds> latency_from_schedule) noexcept;
  // `slots` let go, the last of them just before slot `next`: counted where they were due.
  void RecordLetGo(int64_t next, uint64_t slots) noexcept;

  // The entries of the first `copying` of the copies: whole seconds while that is at most
  // an hour, else the shortest length of a power of two seconds that needs no more than
  // kMostSeriesEntries; the last entry ends at `copying`.
  std::vector<SeriesEntry> Snapshot(std::chrono::nanoseconds copying) const;

 private:
  // Plain integers, read and written only through std::atomic_ref.
  struct Latency {
    std::array<uint32_t, kCoarseLatencyBuckets> counts;
    int64_t max_ns;
  };
  struct Raw {
    uint64_t inserted;
    uint64_t failed;
    uint64_t in_doubt;
    uint64_t let_go;
    Latency latency;
    Latency latency_from_schedule;
  };
  struct Free {
    void operator()(Raw* raw) const noexcept { std::free(raw); }
  };

  static void Record(Latency& latency, std::chrono::nanoseconds duration) noexcept;
  static CoarseLatency Read(const Latency& latency) noexcept;

  const SlotTimes slots_;
  std::unique_ptr<Raw[], Free> raw_;
};

}  // namespace client_robot::metrics
