#pragma once
// The workers of a run with -pipeline: each keeps up to `pipeline` copies in flight on a
// pipe of its own. A worker queues every copy whose slot is due while its pipe has room
// (one copy while the pipe has no connection, so that a database out of reach fails one
// copy at a time), sends them in one write, then reads outcomes, oldest first, until the
// next slot is due or room is made. A copy's slot and number are taken when it is queued,
// so -count stays exact; each outcome is recorded as it is read, with the time from
// queueing to outcome as the copy's duration.

#include "metrics/run_statistics.h"
#include "replay/copy_pipe.h"
#include "replay/copy_plan.h"
#include "replay/replay_clock.h"
#include "replay/schedule.h"
#include "replay/workers.h"

namespace client_robot::replay {

// Runs settings.workers workers (settings.pipeline copies in flight each, at least 1), the
// first on the calling thread, and returns once every one has ended with no copy in
// flight. The plan must not be empty.
void RunPipelinedWorkers(const WorkerSettings& settings, CopyPlan& plan, Schedule& schedule,
                         ReplayClock& clock, const CopyPipeMaker& make_pipe,
                         metrics::RunStatistics& statistics);

}  // namespace client_robot::replay
