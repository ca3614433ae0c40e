/*
 * Switches between answering and down as the workers report their copies, and says one line at
 * each switch. say_ runs with the mutex held, which keeps the lines in order; it must not call
 * CopyFailed, which locks the same mutex.
 */
#include "replay/outage_watch.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace client_robot::replay {

void OutageWatch::CopyFailed(TimePoint at, bool unreachable, std::string_view reason) {
  std::lock_guard lock(mutex_);
  if (down_.load(std::memory_order_relaxed)) {
    ++failed_;
    return;
  }
  if (!unreachable) return;
  since_ = at;
  failed_ = 1;
  // Raised before down_ is set, so a thread that sees down_ true also sees the new epoch.
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  down_.store(true, std::memory_order_release);
  say_(Turn::kGone, fmt::format("copies failing: the database cannot be reached: {}", reason));
}

void OutageWatch::CopyInserted(TimePoint at, uint64_t epoch) {
  if (!down_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mutex_);
  // Another worker may have ended the outage before this one got the lock.
  if (!down_.load(std::memory_order_relaxed) || epoch != epoch_.load(std::memory_order_relaxed)) {
    return;
  }
  down_.store(false, std::memory_order_release);
  // The max keeps the time from going negative when at lies before since_.
  const double gone = std::chrono::duration<double>(std::max(at, since_) - since_).count();
  say_(Turn::kBack, fmt::format("the database answers again after {:.1f} s; {} {} failed meanwhile",
                                gone, failed_, failed_ == 1 ? "copy" : "copies"));
}

}  // namespace client_robot::replay
