#pragma once
// Tells when a run's copies begin to fail because the database cannot be reached, and
// when it answers again: one line each way, however many copies fail in between. Told
// of every copy by the workers; a copy that went in costs one atomic load while the
// database answers.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "replay/replay_clock.h"

namespace client_robot::replay {

class OutageWatch {
 public:
  using TimePoint = ReplayClock::TimePoint;
  enum class Turn { kGone, kBack };
  // Receives each line, without line end.
  using Say = std::function<void(Turn, const std::string&)>;

  explicit OutageWatch(Say say) : say_(std::move(say)) {}

  // A copy failed at `at`; `unreachable` when no connection could be had, for `reason`.
  void CopyFailed(TimePoint at, bool unreachable, std::string_view reason);
  // A copy went in at `at`.
  void CopyInserted(TimePoint at);
  bool Down() const { return down_.load(std::memory_order_acquire); }

 private:
  const Say say_;
  std::atomic<bool> down_{false};
  std::mutex mutex_;
  TimePoint since_{};
  uint64_t failed_ = 0;  // copies failed since the database went away
};

}  // namespace client_robot::replay
