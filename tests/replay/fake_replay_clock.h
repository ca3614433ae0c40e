#pragma once
// A replay clock for tests: time moves only when waited for (a wait jumps to its end) or
// spent. Once interrupted, waits return at once and time stands, as a stopped run's
// clock does.

#include <chrono>
#include <mutex>

#include "replay/replay_clock.h"

namespace client_robot::replay {

// Where the tests' clocks start: far from the clock's epoch, so that nothing lands
// before it.
inline constexpr ReplayClock::TimePoint kFakeClockStart =
    ReplayClock::TimePoint{} + std::chrono::hours(1000);

class FakeReplayClock final : public ReplayClock {
 public:
  explicit FakeReplayClock(TimePoint start = kFakeClockStart) : now_(start) {}

  TimePoint Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  void WaitUntil(TimePoint until) override {
    std::lock_guard lock(mutex_);
    if (!interrupted_ && until > now_) now_ = until;
  }
  void Interrupt() override {
    std::lock_guard lock(mutex_);
    interrupted_ = true;
  }
  // Moves time on by `step` (work that took that long).
  void Spend(std::chrono::nanoseconds step) {
    std::lock_guard lock(mutex_);
    now_ += step;
  }

 private:
  std::mutex mutex_;
  TimePoint now_;
  bool interrupted_ = false;
};

}  // namespace client_robot::replay
