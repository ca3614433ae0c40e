#pragma once
// The stop of a run, asked for from another thread (a termination request): from then on
// no copy starts and every wait on the run's clock ends, and the asker may wait, a
// bounded time, for the copies in flight to end. A stop asked for before the copies begin
// holds for them too.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "replay/replay_clock.h"
#include "replay/schedule.h"

namespace client_robot::replay {

class RunStop {
 public:
  explicit RunStop(ReplayClock& clock) : clock_(clock) {}
  RunStop(const RunStop&) = delete;
  RunStop& operator=(const RunStop&) = delete;

  // The replay: copies are made under `schedule` from now on until End; a stop asked for
  // earlier stops the schedule at once.
  void Begin(Schedule& schedule);
  // The replay: the copies have ended. True when they were stopped by Request.
  bool End();

  // No copy starts from now on; the clock's waits end.
  void Request();
  bool Requested() const;
  // Waits until no copies are being made, `limit` at most; true when none are.
  bool AwaitEnd(std::chrono::milliseconds limit);

 private:
  ReplayClock& clock_;
  mutable std::mutex mutex_;
  std::condition_variable ended_;
  Schedule* schedule_ = nullptr;  // while copies are made
  bool requested_ = false;
};

}  // namespace client_robot::replay
