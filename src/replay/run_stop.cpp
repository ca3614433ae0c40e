/*
 * Shares a borrowed schedule pointer under one mutex: Begin sets it, End clears it, and AwaitEnd
 * takes null as ended.
 */
#include "replay/run_stop.h"

namespace client_robot::replay {

void RunStop::Begin(Schedule& schedule) {
  std::lock_guard lock(mutex_);
  schedule_ = &schedule;
  if (requested_) schedule.Stop();
}

bool RunStop::End() {
  // Waits out a Request that is still stopping the schedule, so the caller may destroy the
  // schedule afterwards.
  std::lock_guard lock(mutex_);
  schedule_ = nullptr;
  ended_.notify_all();
  return requested_;
}

void RunStop::Request() {
  {
    std::lock_guard lock(mutex_);
    requested_ = true;
    if (schedule_ != nullptr) schedule_->Stop();
  }
  clock_.Interrupt();
}

bool RunStop::Requested() const {
  std::lock_guard lock(mutex_);
  return requested_;
}

bool RunStop::AwaitEnd(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, limit, [&] { return schedule_ == nullptr; });
}

}  // namespace client_robot::replay
