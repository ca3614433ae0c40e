#pragma once
// The workers of a run: each takes the next slot from the schedule, waits until it is
// due, takes the next copy from the plan and inserts it, until the schedule ends the
// run. Each worker fills one record of its own, reused for every copy, so that steady
// replay does not allocate here.

#include <chrono>
#include <cstdint>
#include <functional>

#include "metrics/run_statistics.h"
#include "model/alarm.h"
#include "replay/copy_maker.h"
#include "replay/copy_plan.h"
#include "replay/replay_clock.h"
#include "replay/schedule.h"

namespace client_robot::replay {

// Inserts one copy and tells how it ended.
using InsertCopyTelling = std::function<metrics::CopyOutcome(Alarm&)>;

struct WorkerSettings {
  int workers = 1;
  // Slept by the worker that made the last copy of a pass; zero: no pause.
  std::chrono::nanoseconds pass_pause{0};
  // The run has a rate: how late each copy started is recorded.
  bool paced = false;
  // A worker whose copy could not reach the database pauses before its next one, longer
  // for each such copy in a row (DialBackoff); false: it goes on at once.
  bool back_off = false;
  // Copies in flight on each connection (RunPipelinedWorkers); 0 for RunWorkers.
  int pipeline = 0;
  // How each copy is made from its template; each worker makes its copies with a copy
  // of it.
  CopyMaker copies = {};
};

// Runs the workers, the first on the calling thread, and returns once every one has
// ended. Every copy (its outcome, how long its insert took and, in a paced run, how late
// it started) and every slot let go is recorded into `statistics`, which counts the
// copies that failed. The plan must not be empty.
void RunWorkers(const WorkerSettings& settings, CopyPlan& plan, Schedule& schedule,
                ReplayClock& clock, const InsertCopyTelling& insert,
                metrics::RunStatistics& statistics);

}  // namespace client_robot::replay
