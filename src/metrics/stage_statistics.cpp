/*
 * Lays out, from a load shape, the first slot of each stage and of each second, then counts copies
 * and let-go slots against those tables while the run goes on. A copy is booked by two different
 * times: in its stage by when it was due, in its second by when it started. Snapshot turns the
 * counters into figures per stage and walks the seconds in order to find the first one that fell
 * behind. It reads the counters one by one, so figures taken during recording may be slightly
 * apart.
 */
#include "metrics/stage_statistics.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace client_robot::metrics {
namespace {

constexpr std::chrono::nanoseconds kSecond = std::chrono::seconds(1);
// Below this share of the slots due in a second the database fell behind.
constexpr double kKeptUpShare = 0.99;

size_t WholeSecondsOf(const LoadShape& shape) {
  // Rounds up, so a partial last second gets its own counters: 2.5 s gives 3, exactly 2 s gives 2,
  // and no length gives 0.
  return static_cast<size_t>((shape.Length() + kSecond - std::chrono::nanoseconds(1)) / kSecond);
}

double StageSeconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

// Gives `add` the part of the slots [first, end) that lies in each range of `bounds`
// (ascending first slots, the total last), by the range's index.
template <class Add>
void SplitByRanges(const std::vector<int64_t>& bounds, int64_t first, int64_t end, Add add) {
  if (bounds.size() < 2 || first >= end) return;
  // The range holding `first` begins just before the first bound greater than it; equal bounds (an
  // empty range) are passed over. With bounds {0, 10, 10, 30} and slots [8, 15), range 0 gets 2,
  // range 1 nothing and range 2 gets 5. Slots from the last bound on are given to no range.
  const auto at = std::ranges::upper_bound(bounds, first);
  size_t range = at == bounds.begin() ? 0 : static_cast<size_t>(at - bounds.begin()) - 1;
  for (; first < end && range + 1 < bounds.size(); ++range) {
    const int64_t stop = std::min(end, bounds[range + 1]);
    if (stop > first) add(range, static_cast<uint64_t>(stop - first));
    first = std::max(first, stop);
  }
}

}  // namespace

std::optional<double> StageSnapshot::TargetRate() const {
  // A step, or a stage the run has not reached, covers no time; returning none avoids a division
  // by zero.
  if (covered.count() <= 0) return std::nullopt;
  return static_cast<double>(target_slots) / StageSeconds(covered);
}

std::optional<double> StageSnapshot::AchievedRate() const {
  if (covered.count() <= 0) return std::nullopt;
  return static_cast<double>(inserted) / StageSeconds(covered);
}

// Members are initialised in the order they are declared, so shape_ must stay ahead of seconds_,
// and both ahead of the arrays whose sizes are read from them.
StageStatistics::StageStatistics(LoadShape shape)
    : shape_(std::move(shape)),
      seconds_(WholeSecondsOf(shape_)),
      stages_(std::make_unique<Stage[]>(shape_.stages().size())),
      inserted_by_second_(std::make_unique<Counter[]>(seconds_)),
      let_go_by_second_(std::make_unique<Counter[]>(seconds_)) {
  for (size_t i = 0; i < shape_.stages().size(); ++i) {
    first_slot_of_stage_.push_back(shape_.SlotsDueBefore(shape_.StageStart(i)));
  }
  first_slot_of_stage_.push_back(shape_.SlotsDueBefore(shape_.Length()));
  first_slot_of_second_.reserve(seconds_ + 1);
  for (size_t s = 0; s < seconds_; ++s) {
    first_slot_of_second_.push_back(shape_.SlotsDueBefore(static_cast<int64_t>(s) * kSecond));
  }
  // The last second may be partial, so its end is the total and not the slots due before a whole
  // second: a length of 2.5 s gives entries for 0, 1 and 2 s, then the total.
  first_slot_of_second_.push_back(first_slot_of_stage_.back());
}

size_t StageStatistics::SecondOf(std::chrono::nanoseconds offset) const noexcept {
  // Without this test an empty shape would make `seconds_ - 1` wrap round. Later offsets fall into
  // the last second: with 3 seconds, 4.2 s gives index 2.
  if (offset.count() <= 0 || seconds_ == 0) return 0;
  return std::min(static_cast<size_t>(offset / kSecond), seconds_ - 1);
}

void StageStatistics::RecordCopy(std::chrono::nanoseconds due, std::chrono::nanoseconds started,
                                 std::chrono::nanoseconds latency_from_schedule,
                                 bool inserted) noexcept {
  Stage& stage = stages_[shape_.StageAt(due)];
  (inserted ? stage.inserted : stage.failed).Add();
  // A failed copy is counted, but its duration is no latency of the database.
  if (!inserted) return;
  // The sum is unsigned, so a negative latency would be added as a huge number; it counts as 0
  // instead.
  const int64_t latency_ns = std::max<int64_t>(latency_from_schedule.count(), 0);
  stage.latency_sum_ns.Add(static_cast<uint64_t>(latency_ns));
  stage.latency.Record(latency_from_schedule);
  // Booked by the start and not the due time, so copies that start late leave a shortfall in the
  // second they were due in.
  if (seconds_ > 0) inserted_by_second_[SecondOf(started)].Add();
}

void StageStatistics::RecordLetGo(int64_t next, uint64_t slots) noexcept {
  // `next` itself is not let go: next 50 with 5 slots means slots 45 to 49. The span may cross a
  // boundary, so each table splits it by its own ranges.
  const int64_t first = next - static_cast<int64_t>(slots);
  SplitByRanges(first_slot_of_stage_, first, next,
                [this](size_t stage, uint64_t n) { stages_[stage].let_go.Add(n); });
  SplitByRanges(first_slot_of_second_, first, next,
                [this](size_t second, uint64_t n) { let_go_by_second_[second].Add(n); });
}

StagesSnapshot StageStatistics::Snapshot(std::chrono::nanoseconds copying) const {
  StagesSnapshot snapshot;
  snapshot.start_rate = shape_.start_rate();
  const auto& stages = shape_.stages();
  snapshot.stages.reserve(stages.size());
  for (size_t i = 0; i < stages.size(); ++i) {
    const Stage& stage = stages_[i];
    StageSnapshot& out = snapshot.stages.emplace_back();
    out.start = shape_.StageStart(i);
    out.duration = stages[i].duration;
    out.from_rate = shape_.StageFromRate(i);
    out.to_rate = stages[i].rate;
    // A stage from 10 s lasting 5 s has 2 s covered at 12 s, none before 10 s and all 5 s from 15
    // s on.
    out.covered = std::clamp(copying - out.start, std::chrono::nanoseconds(0), out.duration);
    out.target_slots = shape_.SlotsBefore(out.start + out.covered) - shape_.SlotsBefore(out.start);
    out.inserted = stage.inserted.Value();
    out.failed = stage.failed.Value();
    out.let_go = stage.let_go.Value();
    out.latency_from_schedule = stage.latency.Snapshot();
    out.latency_sum = std::chrono::nanoseconds(static_cast<int64_t>(stage.latency_sum_ns.Value()));
  }
  snapshot.complete = copying >= shape_.Length();
  // During the stages the current second is left out, so 3.7 s checks 3. Either way the count is
  // at most seconds_, which keeps `second + 1` inside first_slot_of_second_.
  snapshot.seconds_checked =
      snapshot.complete ? static_cast<int64_t>(seconds_) : std::max<int64_t>(copying / kSecond, 0);
  for (int64_t s = 0; s < snapshot.seconds_checked; ++s) {
    const auto second = static_cast<size_t>(s);
    const auto due =
        static_cast<uint64_t>(first_slot_of_second_[second + 1] - first_slot_of_second_[second]);
    const uint64_t inserted = inserted_by_second_[second].Value();
    const uint64_t let_go = let_go_by_second_[second].Value();
    // Rounding down forgives a fraction of a copy: with 50 slots due the share is 49.5, so 49
    // inserted suffice and 48 do not. With none due, the inserted count cannot fall short.
    const auto least = static_cast<uint64_t>(std::floor(kKeptUpShare * static_cast<double>(due)));
    if (let_go > 0 || inserted < least) {
      snapshot.breaking_point = BreakingPoint{.second = s,
                                              .target_rate = shape_.RateAt(s * kSecond),
                                              .slots_due = due,
                                              .inserted = inserted,
                                              .let_go = let_go};
      // Only the earliest such second is reported; seconds_checked keeps the full count although
      // the later ones are not looked at.
      break;
    }
  }
  return snapshot;
}

}  // namespace client_robot::metrics
