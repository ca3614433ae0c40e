#pragma once
// When each copy of the run starts, and when the run ends. Copy slots are handed out
// in order, one per copy attempted; with a rate R, slot k is due at start + k/R, with
// stages when the rate's integral since the start reaches k (common/load_shape.h), and a
// copy never starts before its slot is due. A slot found more than a second late
// (after a stall: the server gone, a statement blocked) is let go, uses no sequence
// number and is counted, so that the stream does not burst to catch up. The run ends
// when the count of attempted copies is reached, when the next slot would start at or
// after the end of the duration or of the last stage, or when stopped. Shared by the
// workers.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "common/load_shape.h"
#include "replay/replay_clock.h"

namespace client_robot::replay {

struct ScheduleLimits {
  std::optional<double> rate = std::nullopt;  // copies per second
  std::optional<int64_t> count = std::nullopt;
  std::optional<std::chrono::nanoseconds> duration = std::nullopt;
  // A rate that changes in stages, in place of `rate`; the run ends after the last stage.
  std::optional<LoadShape> stages = std::nullopt;
};

class Schedule {
 public:
  using TimePoint = ReplayClock::TimePoint;
  // A slot later than this is let go.
  static constexpr std::chrono::seconds kLetGoAfter{1};

  struct Slot {
    bool end = false;    // no more copies: the run is over
    TimePoint due{};     // when the copy may start
    int64_t let_go = 0;  // slots let go by this call, before this one
    // In a paced run, the slot's number; the let-go ones are those just before it.
    int64_t number = 0;
  };

  Schedule(const ScheduleLimits& limits, TimePoint start);
  Schedule(const Schedule&) = delete;
  Schedule& operator=(const Schedule&) = delete;

  // The next copy's slot at `now`, counted as attempted; or the end of the run.
  Slot Take(TimePoint now);
  // Gives back a slot taken but not started (the run was stopped meanwhile).
  void Untake();
  // No more slots from now on.
  void Stop();
  bool Stopped() const;

  int64_t Attempted() const;
  int64_t LetGo() const;
  // When the duration ends the run; the far future without a duration.
  TimePoint End() const { return end_; }
  TimePoint Start() const { return start_; }

 private:
  // The due time of slot `k`, from start.
  std::chrono::nanoseconds Offset(int64_t k) const;
  // Counts one more attempt unless the count is reached; true when counted.
  bool CountAttempt();
  Slot TakePaced(TimePoint now);

  const ScheduleLimits limits_;
  const std::optional<double> rate_;  // none when the run is not paced at one rate
  const bool paced_;                  // a rate or stages
  const TimePoint start_;
  const TimePoint end_;
  // An unpaced run takes its slots without the lock: every worker takes one per copy.
  std::atomic<bool> stopped_{false};
  std::atomic<int64_t> attempted_{0};
  mutable std::mutex mutex_;  // the paced run's slot numbers
  int64_t next_slot_ = 0;
  int64_t let_go_ = 0;
};

}  // namespace client_robot::replay
