#pragma once
// A copy as a worker reports it, written shortly in tests.
#include <chrono>
#include <optional>

#include "metrics/run_statistics.h"

namespace client_robot::metrics {

inline CopyRecord Copy(size_t element, int64_t alarm_seq, std::chrono::nanoseconds duration = {},
                       CopyOutcome outcome = CopyOutcome::Inserted(),
                       std::optional<std::chrono::nanoseconds> schedule_delay = std::nullopt) {
  CopyRecord copy;
  copy.element = element;
  copy.alarm_seq = alarm_seq;
  copy.outcome = outcome;
  copy.duration = duration;
  copy.schedule_delay = schedule_delay;
  return copy;
}

}  // namespace client_robot::metrics
