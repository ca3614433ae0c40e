/*
 * Turns the list of rate stages into segments, one per stage, each knowing its start, its length,
 * its two end rates and the slots counted before it. The constructor builds them in order,
 * carrying time, rate and slot total from one to the next. Queries by time or by slot number find
 * their segment by binary search and then work on the straight line of its rate. Area goes from
 * time to slots, DueOffset inverts it from slots to time, and SlotsDueBefore settles the rounding
 * between the two.
 */
#include "common/load_shape.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace client_robot {
namespace {

constexpr long double kShapeNanosecondsPerSecond = 1e9L;

}  // namespace

LoadShape::LoadShape(double start_rate, std::vector<RateStage> stages)
    : start_rate_(start_rate), stages_(std::move(stages)) {
  segments_.reserve(stages_.size());
  double from = start_rate_;
  int64_t start_ns = 0;
  long double slots = 0;
  for (const RateStage& stage : stages_) {
    // A stage of no duration gets its own rate at both ends, since there is no time in which to
    // ramp; the next stage then starts from that rate.
    const Segment segment{.start_ns = start_ns,
                          .length_ns = stage.duration.count(),
                          .from = stage.duration.count() > 0 ? from : stage.rate,
                          .to = stage.rate,
                          .slots_before = slots};
    segments_.push_back(segment);
    slots += Area(segment, segment.length_ns);
    start_ns += segment.length_ns;
    from = stage.rate;
  }
  length_ = std::chrono::nanoseconds(start_ns);
  total_slots_ = slots;
}

// Integrates the rate line over its first part. A ramp from 0 to 10 per second over 10 s has,
// after 5 s, 0 * 5 + 10 * 25 / 20 = 12.5 slots. A segment of no length returns early, as the
// formula divides by the length.
long double LoadShape::Area(const Segment& segment, int64_t elapsed_ns) {
  if (segment.length_ns <= 0 || elapsed_ns <= 0) return 0;
  const long double t = static_cast<long double>(elapsed_ns) / kShapeNanosecondsPerSecond;
  const long double length =
      static_cast<long double>(segment.length_ns) / kShapeNanosecondsPerSecond;
  const long double from = segment.from;
  const long double to = segment.to;
  return from * t + (to - from) * t * t / (2 * length);
}

std::chrono::nanoseconds LoadShape::StageStart(size_t stage) const {
  return std::chrono::nanoseconds(segments_[stage].start_ns);
}

double LoadShape::StageFromRate(size_t stage) const { return segments_[stage].from; }

size_t LoadShape::StageAt(std::chrono::nanoseconds offset) const {
  // With stages starting at 0 s, 10 s (a step) and 10 s, offset 10 s gives index 2. An offset
  // before the first start gives 0.
  const auto after = std::ranges::upper_bound(segments_, offset.count(), {}, &Segment::start_ns);
  return after == segments_.begin() ? 0 : static_cast<size_t>(after - segments_.begin()) - 1;
}

double LoadShape::RateAt(std::chrono::nanoseconds offset) const {
  if (offset.count() < 0 || offset >= length_) return 0;
  // The length divided by below is not 0: inside the shape, StageAt passes over a step to the
  // stage that starts at the same moment.
  const Segment& segment = segments_[StageAt(offset)];
  const double part = static_cast<double>(offset.count() - segment.start_ns) /
                      static_cast<double>(segment.length_ns);
  return segment.from + (segment.to - segment.from) * part;
}

long double LoadShape::SlotsBefore(std::chrono::nanoseconds offset) const {
  if (offset.count() <= 0) return 0;
  if (offset >= length_) return total_slots_;
  const Segment& segment = segments_[StageAt(offset)];
  return segment.slots_before + Area(segment, offset.count() - segment.start_ns);
}

std::optional<std::chrono::nanoseconds> LoadShape::DueOffset(int64_t k) const {
  const auto wanted = static_cast<long double>(k);
  if (k < 0 || wanted >= total_slots_) return std::nullopt;
  // The last segment whose slots begin at or before k: a segment without slots (a step, a
  // hold at 0) gives way to the one after it.
  const auto after = std::ranges::upper_bound(segments_, wanted, {}, &Segment::slots_before);
  // There is a segment before `after`, because the first has slots_before 0 and k is not negative
  // here.
  const Segment& segment = *(after - 1);
  const long double beyond = wanted - segment.slots_before;
  long double seconds = 0;
  if (beyond > 0) {
    // from * t + slope * t^2 / 2 = beyond, solved in the form that stays exact when the
    // slope is 0 or the rates are far apart.
    const long double from = segment.from;
    const long double slope = (static_cast<long double>(segment.to) - from) *
                              kShapeNanosecondsPerSecond /
                              static_cast<long double>(segment.length_ns);
    // On a ramp from 0 to 10 per second over 10 s the slope is 1, so for k = 8 this is 16 and the
    // time is 2 * 8 / (0 + 4) = 4 s. The max keeps rounding on a falling ramp from giving a
    // negative root.
    const long double discriminant = std::max(0.0L, from * from + 2 * slope * beyond);
    const long double denominator = from + std::sqrt(discriminant);
    if (denominator > 0) seconds = 2 * beyond / denominator;
  }
  // Rounding to whole nanoseconds must not carry the slot past the end of its segment.
  const auto elapsed = std::min(
      static_cast<int64_t>(std::llroundl(seconds * kShapeNanosecondsPerSecond)), segment.length_ns);
  return std::chrono::nanoseconds(segment.start_ns + elapsed);
}

int64_t LoadShape::SlotsDueBefore(std::chrono::nanoseconds offset) const {
  const auto before = [&](int64_t k) {
    const auto due = DueOffset(k);
    return due.has_value() && *due < offset;
  };
  // The real-number integral is a first estimate. DueOffset rounds to nanoseconds, so a slot next
  // to the boundary may fall on the other side, and the two loops move the count until it agrees
  // with DueOffset.
  int64_t count = static_cast<int64_t>(std::ceil(SlotsBefore(offset)));
  while (count > 0 && !before(count - 1)) --count;
  while (before(count)) ++count;
  return count;
}

}  // namespace client_robot
