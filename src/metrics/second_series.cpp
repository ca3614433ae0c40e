/*
 * Keeps a run's figures along its time line in a fixed array of recording entries, and folds them
 * into a list short enough to show. RecordCopy files a copy under the second it ended in, while
 * RecordLetGo spreads skipped slots over the seconds they were due in. Slots due are not recorded
 * at all: Snapshot works them out from SlotTimes. Recording threads and Snapshot share the array
 * through relaxed atomics, so a snapshot may run beside them. RawIndexOf and RawPlaceOf have to
 * agree on the layout, as one places what the other reads back.
 */
#include "metrics/second_series.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <utility>

namespace client_robot::metrics {
namespace {

constexpr std::chrono::nanoseconds kSeriesSecond = std::chrono::seconds(1);
// The recording layout: the first hour in seconds, then kLaterEntries entries of 2^k
// seconds for each k from 1 to kLevels, which cover the hours [2^(k-1), 2^k).
constexpr int64_t kFirstSeconds = 3600;
// Half of kFirstSeconds, because each level covers as much time as everything before it: 1,800
// entries of 2 s fill the second hour, 1,800 of 4 s the third and fourth.
constexpr int64_t kLaterEntries = 1800;
constexpr int kLevels = 10;
constexpr size_t kRawEntries = static_cast<size_t>(kFirstSeconds + kLevels * kLaterEntries);

// The recording entry of the whole second `second`, and where entry `index` begins and
// how long it lasts, in seconds.
size_t RawIndexOf(int64_t second) {
  // A negative second, from a copy that ended before the recorded start, goes into the first
  // entry.
  if (second < kFirstSeconds) return static_cast<size_t>(std::max<int64_t>(second, 0));
  for (int level = 1; level <= kLevels; ++level) {
    const int64_t level_end = kFirstSeconds << level;
    if (second < level_end) {
      const int64_t level_start = kFirstSeconds << (level - 1);
      // Second 7300 lies in level 2, which starts at 7200 with entries of 4 s: 3600 + 1800 + 100 /
      // 4 = 5425.
      return static_cast<size_t>(kFirstSeconds + (level - 1) * kLaterEntries +
                                 (second - level_start) / (int64_t{1} << level));
    }
  }
  return kRawEntries - 1;
}

// The inverse of RawIndexOf: entry 5425 is number 25 of level 2, so it begins at 7200 + 25 * 4 =
// 7300 and lasts 4 s.
std::pair<int64_t, int64_t> RawPlaceOf(size_t index) {
  const auto i = static_cast<int64_t>(index);
  if (i < kFirstSeconds) return {i, 1};
  const int64_t level = (i - kFirstSeconds) / kLaterEntries + 1;
  const int64_t within = (i - kFirstSeconds) % kLaterEntries;
  return {(kFirstSeconds << (level - 1)) + within * (int64_t{1} << level), int64_t{1} << level};
}

template <class T>
void AddRelaxed(T& value, T n) noexcept {
  // Relaxed order is enough because the counts stand alone: no reader uses one to conclude that
  // other data is ready.
  std::atomic_ref<T>(value).fetch_add(n, std::memory_order_relaxed);
}

template <class T>
T LoadRelaxed(const T& value) noexcept {
  // The cast is there only because atomic_ref wants a non-const object; the load writes nothing.
  return std::atomic_ref<T>(const_cast<T&>(value)).load(std::memory_order_relaxed);
}

}  // namespace

int64_t SlotTimes::DueBy(std::chrono::nanoseconds copying) const {
  int64_t due = 0;
  if (stages) {
    // One due at this very instant has not begun: as the run's own count of slots due.
    due = stages->SlotsDueBefore(copying + std::chrono::nanoseconds(1));
  } else if (rate) {
    due = static_cast<int64_t>(std::ceil(std::chrono::duration<double>(copying).count() * *rate));
  }
  if (count) due = std::min(due, *count);
  return std::max<int64_t>(due, 0);
}

// For bounds inside the run, where a slot due exactly at `offset` belongs to the next entry. With
// a constant rate it gives the same number as DueBy; only stages tell the two apart.
int64_t SlotTimes::DueBefore(std::chrono::nanoseconds offset) const {
  int64_t due = 0;
  if (stages) {
    due = stages->SlotsDueBefore(offset);
  } else if (rate) {
    // At 2.5 a second, 1 s gives 3 slots, due at 0, 0.4 and 0.8 s; DueOffset puts the next, slot
    // 3, at 1.2 s.
    due = static_cast<int64_t>(std::ceil(std::chrono::duration<double>(offset).count() * *rate));
  }
  if (count) due = std::min(due, *count);
  return std::max<int64_t>(due, 0);
}

std::chrono::nanoseconds SlotTimes::DueOffset(int64_t k) const {
  // A slot the stages give no time for is placed at their end.
  if (stages) return stages->DueOffset(k).value_or(stages->Length());
  if (rate && *rate > 0) {
    // Rounded up to a whole nanosecond, so that a slot is not placed before its exact time, and in
    // step with the rounding up in DueBefore.
    return std::chrono::nanoseconds(
        static_cast<int64_t>(std::ceil(static_cast<double>(k) / *rate * 1e9)));
  }
  return std::chrono::nanoseconds(0);
}

void CoarseLatency::Add(const CoarseLatency& other) noexcept {
  for (size_t i = 0; i < counts.size(); ++i) counts[i] += other.counts[i];
  total += other.total;
  max = std::max(max, other.max);
}

std::optional<std::chrono::nanoseconds> CoarseLatency::Percentile(double quantile) const noexcept {
  if (total == 0) return std::nullopt;
  const std::optional<size_t> bucket = BucketOfQuantile(counts, total, quantile);
  // Without a bucket for the quantile, the largest duration is the answer.
  if (!bucket) return max;
  const size_t i = *bucket;
  // A coarse bucket spans 2^kCoarseLatencyShift fine ones.
  const uint64_t low = LatencyBucketLow(i << kCoarseLatencyShift);
  // The last bucket has no next one to end at, so its end comes from the width of its first fine
  // bucket.
  const uint64_t high = i + 1 < counts.size() ? LatencyBucketLow((i + 1) << kCoarseLatencyShift)
                                              : low + LatencyBucketWidth(i << kCoarseLatencyShift);
  const auto value = std::chrono::nanoseconds(static_cast<int64_t>(low + (high - low) / 2));
  // A bucket from 800 to 1000 ns gives 900, but 850 if that was the longest seen. A maximum of 0
  // sets no limit: Record counts the bucket before it raises the maximum, so a reader can see the
  // one without the other.
  return max.count() > 0 && value > max ? max : value;
}

std::optional<double> SeriesEntry::TargetRate() const {
  if (!slots_due || length.count() <= 0) return std::nullopt;
  // The last entry of a run may be short: 25 slots in half a second is a rate of 50.
  return static_cast<double>(*slots_due) / std::chrono::duration<double>(length).count();
}

void SeriesEntry::Add(const SeriesEntry& other) {
  // The sum stays unset only if neither entry has slots, which keeps an unpaced run apart from one
  // with 0 slots due.
  if (other.slots_due) slots_due = slots_due.value_or(0) + *other.slots_due;
  inserted += other.inserted;
  failed += other.failed;
  in_doubt += other.in_doubt;
  let_go += other.let_go;
  latency.Add(other.latency);
  latency_from_schedule.Add(other.latency_from_schedule);
}

SecondSeries::SecondSeries(SlotTimes slots)
    : slots_(std::move(slots)),
      // Zeroed by the system, so that pages never recorded in are never touched.
      raw_(static_cast<Raw*>(std::calloc(kRawEntries, sizeof(Raw)))) {
  // calloc reports failure by a null pointer and does not throw. Its memory has to go back through
  // std::free, which the Free deleter does.
  if (!raw_) throw std::bad_alloc();
}

void SecondSeries::Record(Latency& latency, std::chrono::nanoseconds duration) noexcept {
  // A negative duration counts as 0; cast to unsigned as it is, it would land among the longest.
  const uint64_t ns = duration.count() < 0 ? 0 : static_cast<uint64_t>(duration.count());
  AddRelaxed(latency.counts[LatencyBucketOf(ns) >> kCoarseLatencyShift], uint32_t{1});
  std::atomic_ref<int64_t> max(latency.max_ns);
  int64_t seen = max.load(std::memory_order_relaxed);
  const auto value = static_cast<int64_t>(ns);
  // A failed exchange reloads `seen`, so the loop ends as soon as another thread has stored a
  // value at least as large.
  while (seen < value && !max.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
  }
}

CoarseLatency SecondSeries::Read(const Latency& latency) noexcept {
  CoarseLatency out;
  for (size_t i = 0; i < out.counts.size(); ++i) {
    out.counts[i] = LoadRelaxed(latency.counts[i]);
    // The total is summed from the counts just read, not kept separately, so the two agree for
    // Percentile even while copies are being recorded.
    out.total += out.counts[i];
  }
  out.max = std::chrono::nanoseconds(LoadRelaxed(latency.max_ns));
  return out;
}

void SecondSeries::RecordCopy(
    std::chrono::nanoseconds ended, std::chrono::nanoseconds duration, bool inserted, bool in_doubt,
    std::optional<std::chrono::nanoseconds> latency_from_schedule) noexcept {
  // The division drops the fraction: a copy that ended at 3.9 s belongs to second 3.
  Raw& raw = raw_[RawIndexOf(ended / kSeriesSecond)];
  // Comes before the early return, because a failed copy can be in doubt too.
  if (in_doubt) AddRelaxed(raw.in_doubt, uint64_t{1});
  if (!inserted) {
    AddRelaxed(raw.failed, uint64_t{1});
    return;
  }
  AddRelaxed(raw.inserted, uint64_t{1});
  Record(raw.latency, duration);
  if (latency_from_schedule) Record(raw.latency_from_schedule, *latency_from_schedule);
}

void SecondSeries::RecordLetGo(int64_t next, uint64_t slots) noexcept {
  // Without a rate the slots have no due times to file them under.
  if (!slots_.Paced()) return;
  // With next 100 and 30 slots, these are slots 70 to 99. At 20 a second, slot 70 was due at 3.5
  // s, so entry 3 gets 10 of them (up to slot 80) and entry 4 the other 20.
  int64_t first = next - static_cast<int64_t>(slots);
  // Entry by entry from the one the first slot was due in.
  size_t index = RawIndexOf(slots_.DueOffset(first) / kSeriesSecond);
  while (first < next) {
    const auto [start, length] = RawPlaceOf(index);
    // The last recording entry has no end and takes all the slots that remain.
    const int64_t before_end =
        index + 1 < kRawEntries ? slots_.DueBefore((start + length) * kSeriesSecond) : next;
    // Rounding can put the entry's end before `first`; the clamp then adds nothing and the loop
    // moves on, and it also stops the count at `next`.
    const int64_t stop = std::clamp(before_end, first, next);
    if (stop > first) AddRelaxed(raw_[index].let_go, static_cast<uint64_t>(stop - first));
    first = stop;
    if (index + 1 >= kRawEntries) break;
    ++index;
  }
}

std::vector<SeriesEntry> SecondSeries::Snapshot(std::chrono::nanoseconds copying) const {
  std::vector<SeriesEntry> entries;
  if (copying.count() <= 0) return entries;
  // The shortest length, a power of two seconds, that shows the run in few enough entries.
  int64_t length = 1;
  // The division rounds up: 5,000 s would need 5,000 entries, so the length doubles to 2 s and
  // 2,500 are enough. Exactly one hour still fits in whole seconds.
  while ((copying + length * kSeriesSecond - std::chrono::nanoseconds(1)) /
             (length * kSeriesSecond) >
         static_cast<int64_t>(kMostSeriesEntries)) {
    length *= 2;
  }
  const std::chrono::nanoseconds step = length * kSeriesSecond;
  const auto count = static_cast<size_t>((copying + step - std::chrono::nanoseconds(1)) / step);
  entries.resize(count);
  for (size_t i = 0; i < count; ++i) {
    SeriesEntry& entry = entries[i];
    entry.start = static_cast<int64_t>(i) * step;
    // The last entry is cut at `copying`: 2.5 s of copying gives lengths of 1, 1 and 0.5 s.
    entry.length = std::min(step, copying - entry.start);
    if (slots_.Paced()) {
      // Each entry begins at the bound where the one before ended, so no slot is counted twice.
      // The last uses DueBy, in line with the run's own slots_due.
      const int64_t end =
          i + 1 < count ? slots_.DueBefore(entry.start + step) : slots_.DueBy(copying);
      const int64_t begin = slots_.DueBefore(entry.start);
      entry.slots_due = static_cast<uint64_t>(std::max<int64_t>(end - begin, 0));
    }
  }
  // Recording entries are never longer than the entries shown, and begin on their bounds;
  // those past the time copied (a copy ending as the snapshot is taken) join the last.
  for (size_t index = 0; index < kRawEntries; ++index) {
    const auto [start, raw_length] = RawPlaceOf(index);
    if (index > 0 && start * kSeriesSecond >= copying && index + 1 < kRawEntries) {
      // Nothing later was recorded before the snapshot, but a copy that just ended.
      const Raw& raw = raw_[index];
      // Stopping at the first empty entry past the time copied also spares reading the rest of the
      // array.
      if (LoadRelaxed(raw.inserted) + LoadRelaxed(raw.failed) + LoadRelaxed(raw.let_go) == 0) break;
    }
    const Raw& raw = raw_[index];
    // With entries of 2 s, seconds 3598 and 3599 both go to entry 1799, and the 2 s recording
    // entry at 3600 goes to entry 1800.
    SeriesEntry& entry = entries[std::min(static_cast<size_t>(start / length), count - 1)];
    entry.inserted += LoadRelaxed(raw.inserted);
    entry.failed += LoadRelaxed(raw.failed);
    entry.in_doubt += LoadRelaxed(raw.in_doubt);
    entry.let_go += LoadRelaxed(raw.let_go);
    entry.latency.Add(Read(raw.latency));
    entry.latency_from_schedule.Add(Read(raw.latency_from_schedule));
  }
  return entries;
}

}  // namespace client_robot::metrics
