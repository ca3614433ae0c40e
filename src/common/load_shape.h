#pragma once
// A rate of copies that changes over a run in stages. Each stage goes linearly, over its
// duration, from the rate at its start (the end rate of the stage before it, or the
// starting rate for the first) to its own rate; a stage of no duration steps to its rate
// at once, and a stage whose rate is the one before holds it. Slot k (0, 1, 2 ...) is due
// at the first moment after which the integral of the rate since the start exceeds k, so
// that a ramp hands out its slots smoothly, not in a staircase of constant rates.
//
// Pure arithmetic over values: the schedule hands its slots out by it, and the run's
// figures count the slots of each stage and second by it.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace client_robot {

struct RateStage {
  std::chrono::nanoseconds duration{0};  // 0: a step to `rate`
  double rate = 0;                       // copies per second at the stage's end

  bool operator==(const RateStage&) const = default;
};

class LoadShape {
 public:
  // `stages` in order, not empty; rates finite and not negative.
  LoadShape(double start_rate, std::vector<RateStage> stages);

  double start_rate() const { return start_rate_; }
  const std::vector<RateStage>& stages() const { return stages_; }
  // From the start to the end of the last stage.
  std::chrono::nanoseconds Length() const { return length_; }
  std::chrono::nanoseconds StageStart(size_t stage) const;
  // The rate a stage starts from (after the steps before it).
  double StageFromRate(size_t stage) const;
  // The stage that holds the moment `offset` after the start: the last one begun at or
  // before it; a step gives way to the stage after it. Past the end, the last stage.
  size_t StageAt(std::chrono::nanoseconds offset) const;
  // The target rate at `offset`; 0 before the start and after the end.
  double RateAt(std::chrono::nanoseconds offset) const;
  // The integral of the rate from the start to `offset` (clamped to the shape): how many
  // slots fall before it, as a real number.
  long double SlotsBefore(std::chrono::nanoseconds offset) const;
  // All the shape's slots, as a real number.
  long double TotalSlots() const { return total_slots_; }
  // When slot `k` is due, from the start; none when the shape ends before it.
  std::optional<std::chrono::nanoseconds> DueOffset(int64_t k) const;
  // The number of slots due before `offset`, counted exactly as DueOffset places them.
  int64_t SlotsDueBefore(std::chrono::nanoseconds offset) const;

 private:
  struct Segment {
    int64_t start_ns = 0;
    int64_t length_ns = 0;
    double from = 0;
    double to = 0;
    long double slots_before = 0;  // the integral up to the segment's start
  };
  // The area of `segment` over its first `elapsed_ns`.
  static long double Area(const Segment& segment, int64_t elapsed_ns);

  double start_rate_;
  std::vector<RateStage> stages_;
  std::vector<Segment> segments_;  // one per stage
  std::chrono::nanoseconds length_{0};
  long double total_slots_ = 0;
};

}  // namespace client_robot
