#pragma once
// The workers of a run: each takes the next slot from the schedule, waits until it is
// due, takes the next copy from the plan and inserts it, until the schedule ends the
// run. Each worker fills one record of its own, reused for every copy, so that steady
// replay does not allocate here.

#include <chrono>
#include <cstdint>
#include <functional>

#include "model/alarm.h"
#include "replay/copy_plan.h"
#include "replay/replay_clock.h"
#include "replay/schedule.h"

namespace client_robot::replay {

// Inserts one copy; true when it was inserted.
using InsertCopy = std::function<bool(Alarm&)>;

struct WorkerSettings {
  int workers = 1;
  // Slept by the worker that made the last copy of a pass; zero: no pause.
  std::chrono::nanoseconds pass_pause{0};
};

// Runs the workers, the first on the calling thread, and returns once every one has
// ended: the number of copies that were attempted and not inserted. The plan must not
// be empty.
int64_t RunWorkers(const WorkerSettings& settings, CopyPlan& plan, Schedule& schedule,
                   ReplayClock& clock, const InsertCopy& insert);

}  // namespace client_robot::replay
