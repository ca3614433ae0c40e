#pragma once
// The clock of the replay's schedule: the time, and waiting for a moment. The run
// uses the steady clock; tests give a clock of their own, so that pacing and the end
// of a run are checked without sleeping.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace client_robot::replay {

class ReplayClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~ReplayClock() = default;
  virtual TimePoint Now() = 0;
  // Returns at `until`, or earlier once Interrupt was called.
  virtual void WaitUntil(TimePoint until) = 0;
  // Ends every wait, now and later.
  virtual void Interrupt() = 0;
};

class SteadyReplayClock final : public ReplayClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(TimePoint until) override;
  void Interrupt() override;

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool interrupted_ = false;
};

}  // namespace client_robot::replay
