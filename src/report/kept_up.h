#pragma once
// What a paced run's series says of where the database stopped keeping up. A stretch is
// kKeptUpStretch of consecutive entries (the whole run when shorter); it kept up when at
// least 99 % of the slots due in it (in whole copies, rounded down) were inserted within
// it and the p99 latency from schedule of its inserted copies was at most kKeptUpLatency.
// The highest rate kept up is the highest mean target of a stretch that kept up; the
// breaking point is where the last stretch that kept up ends (the start of the run when
// none did), when a later stretch did not: after it the run never caught up again, so a
// stall that the run made up for later is no breaking point. Its figures are those of the
// stretch that begins there.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "metrics/second_series.h"

namespace client_robot::report {

inline constexpr std::chrono::seconds kKeptUpStretch{5};
inline constexpr std::chrono::milliseconds kKeptUpLatency{100};
inline constexpr double kStretchKeptUpShare = 0.99;

struct Stretch {
  std::chrono::nanoseconds start{0};  // from the start of the copies
  std::chrono::nanoseconds length{0};
  double target_rate = 0;  // slots due in it over its length
  uint64_t slots_due = 0;
  uint64_t inserted = 0;
  uint64_t let_go = 0;
};

struct KeptUp {
  std::optional<Stretch> highest_rate_kept_up;
  std::optional<Stretch> breaking_point;  // none: the last stretch kept up
};

// Of the entries of a paced run; none for a run without slots or entries.
std::optional<KeptUp> JudgeKeptUp(const std::vector<metrics::SeriesEntry>& entries);

}  // namespace client_robot::report
