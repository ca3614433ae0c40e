/*
 * Sleeps on a condition variable until the deadline or until a flag that, once set, is never
 * cleared.
 */
#include "replay/replay_clock.h"

namespace client_robot::replay {

void SteadyReplayClock::WaitUntil(TimePoint until) {
  std::unique_lock lock(mutex_);
  wake_.wait_until(lock, until, [&] { return interrupted_; });
}

void SteadyReplayClock::Interrupt() {
  {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  wake_.notify_all();
}

}  // namespace client_robot::replay
