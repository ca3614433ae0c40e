#pragma once
// The figures of a run whose rate changes in stages: for each stage the copies due in it
// (inserted, failed), its slots let go and the latency of its copies counted from their
// due time; for each second of the stages the copies inserted that started in it and the
// slots due in it that were let go, from which the summary finds where the database
// stopped keeping up. Everything is laid out when the run starts; recording is a few
// relaxed atomic operations, with no lock and no allocation.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "common/load_shape.h"
#include "metrics/instruments.h"
#include "metrics/latency_recorder.h"

namespace client_robot::metrics {

struct StageSnapshot {
  std::chrono::nanoseconds start{0};     // from the start of the copies
  std::chrono::nanoseconds duration{0};  // 0: a step
  double from_rate = 0;
  double to_rate = 0;
  std::chrono::nanoseconds covered{0};  // how much of the stage the run has lasted
  long double target_slots = 0;         // the rate's integral over what was covered
  uint64_t inserted = 0;                // of the copies due in the stage
  uint64_t failed = 0;
  uint64_t let_go = 0;
  LatencySnapshot latency_from_schedule;  // of the inserted copies
  std::chrono::nanoseconds latency_sum{0};

  // Per second over the covered part; none when nothing of it was covered.
  std::optional<double> TargetRate() const;
  std::optional<double> AchievedRate() const;
};

// The first second of the stages in which the copies inserted fell below 99 % of the
// slots due in it (counted in whole copies, rounded down), or slots were let go.
struct BreakingPoint {
  int64_t second = 0;      // from the start of the copies: [second, second + 1)
  double target_rate = 0;  // at the second's start
  uint64_t slots_due = 0;  // in that second
  uint64_t inserted = 0;   // copies inserted that started in it
  uint64_t let_go = 0;     // slots due in it that were let go
};

struct StagesSnapshot {
  double start_rate = 0;
  std::vector<StageSnapshot> stages;
  // Seconds checked for the breaking point: those the run has wholly lasted (all of them
  // once the stages are over).
  int64_t seconds_checked = 0;
  bool complete = false;                        // the run lasted to the end of the stages
  std::optional<BreakingPoint> breaking_point;  // none: kept up in every second checked
};

class StageStatistics {
 public:
  explicit StageStatistics(LoadShape shape);
  StageStatistics(const StageStatistics&) = delete;
  StageStatistics& operator=(const StageStatistics&) = delete;

  const LoadShape& shape() const { return shape_; }

  // A copy due `due` after the start of the copies, which started `started` after it.
  void RecordCopy(std::chrono::nanoseconds due, std::chrono::nanoseconds started,
                  std::chrono::nanoseconds latency_from_schedule, bool inserted) noexcept;
  // `slots` slots let go, the last of them just before slot `next`.
  void RecordLetGo(int64_t next, uint64_t slots) noexcept;

  // As of `copying` after the start of the copies.
  StagesSnapshot Snapshot(std::chrono::nanoseconds copying) const;

 private:
  struct Stage {
    Counter inserted;
    Counter failed;
    Counter let_go;
    Counter latency_sum_ns;
    LatencyRecorder latency;
  };

  size_t SecondOf(std::chrono::nanoseconds offset) const noexcept;

  const LoadShape shape_;
  const size_t seconds_;  // of the stages, the last perhaps in part
  std::unique_ptr<Stage[]> stages_;
  std::vector<int64_t> first_slot_of_stage_;   // one per stage, and the total at the end
  std::vector<int64_t> first_slot_of_second_;  // one per second, and the total at the end
  std::unique_ptr<Counter[]> inserted_by_second_;
  std::unique_ptr<Counter[]> let_go_by_second_;
};

}  // namespace client_robot::metrics
