#pragma once
// Tells when a run's copies begin to fail because the database cannot be reached, and
// when it answers again: one line each way, however many copies fail in between. Told
// of every copy by the workers; a copy that went in costs two atomic loads while the
// database answers. Only a copy begun after the outage was noticed ends it: one that was
// already under way on a connection of before (another worker's) says nothing of whether
// the database can be reached now.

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

  // Read before a copy begins, and handed to CopyInserted.
  uint64_t Epoch() const { return epoch_.load(std::memory_order_acquire); }
  // A copy failed at `at`; `unreachable` when no connection could be had, for `reason`.
  void CopyFailed(TimePoint at, bool unreachable, std::string_view reason);
  // A copy begun at `epoch` went in at `at`.
  void CopyInserted(TimePoint at, uint64_t epoch);
  bool Down() const { return down_.load(std::memory_order_acquire); }

 private:
  const Say say_;
  std::atomic<bool> down_{false};
  std::atomic<uint64_t> epoch_{0};  // outages noticed so far
  std::mutex mutex_;
  TimePoint since_{};
  uint64_t failed_ = 0;  // copies failed since the database went away
};

}  // namespace client_robot::replay
