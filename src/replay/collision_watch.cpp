/*
 * Looks at intervals for another writer using the numbers a plan hands out, and stops the elements
 * it hits. Start runs Check on a thread; Check reads the elements all at once through read_recent
 * or one by one through read, and passes a collision to StopCollided. mutex_ guards stopping_ and
 * collided_ and is not held during a check.
 */
#include "replay/collision_watch.h"

#include <fmt/format.h>

#include <utility>

#include "log/diagnostic_log.h"

namespace client_robot::replay {

std::optional<std::string> FindCollision(const alarm_store::ElementNumbers& numbers, int64_t above,
                                         int64_t highest_taken) {
  // With 120 the highest taken, a stored 125 cannot come from this plan; 120 itself can.
  if (numbers.highest && *numbers.highest > highest_taken) {
    return fmt::format("the table holds alarm_seq {}, beyond the {} taken here", *numbers.highest,
                       highest_taken);
  }
  // Catches a number used twice within the taken range: 5 rows with 4 distinct numbers give 1
  // repeat.
  if (numbers.rows > numbers.distinct) {
    return fmt::format("{} rows above alarm_seq {} repeat a number",
                       numbers.rows - numbers.distinct, above);
  }
  return std::nullopt;
}

// The same two tests as FindCollision, for rows bounded by something other than alarm_seq, which
// `window` puts into words.
std::optional<std::string> FindCollisionIn(const alarm_store::ElementNumbers& numbers,
                                           std::string_view window, int64_t highest_taken) {
  if (numbers.highest && *numbers.highest > highest_taken) {
    return fmt::format("the table holds alarm_seq {}, beyond the {} taken here", *numbers.highest,
                       highest_taken);
  }
  if (numbers.rows > numbers.distinct) {
    return fmt::format("{} rows {} repeat a number", numbers.rows - numbers.distinct, window);
  }
  return std::nullopt;
}

CollisionWatch::CollisionWatch(CopyPlan& plan, std::vector<std::string> element_names,
                               WatchSource source, std::function<void()> on_all_stopped)
    : plan_(plan),
      names_(std::move(element_names)),
      source_(std::move(source)),
      on_all_stopped_(std::move(on_all_stopped)) {
  // The bounds of each element's own read; a read of all at once keeps its own.
  if (!source_.read_recent) {
    watched_.reserve(plan_.ElementCount());
    for (size_t e = 0; e < plan_.ElementCount(); ++e) {
      const int64_t latest = plan_.element(e).latest_seq;
      watched_.push_back(Watched{.older = latest, .newer = latest});
    }
  }
}

CollisionWatch::~CollisionWatch() { Stop(); }

void CollisionWatch::StopCollided(size_t e, const std::string& collision) {
  {
    // Released before the callback below, which could otherwise not call Collided without blocking
    // on its own thread's lock.
    std::lock_guard lock(mutex_);
    collided_ = true;
  }
  LogErrorF(
      "element %s: another process is using its numbers (%s): no more copies of it "
      "are started",
      names_[e], collision);
  if (plan_.StopElement(e) && on_all_stopped_) on_all_stopped_();
}

void CollisionWatch::Check() {
  if (source_.before_check) source_.before_check();
  if (source_.read_recent) {
    // A read that fails has nothing more to tell; the next check reads again.
    (void)source_.read_recent([this](const WatchedNumbers& watched) {
      const size_t e = watched.element;
      if (e >= plan_.ElementCount() || plan_.element(e).templates.empty() || plan_.Stopped(e)) {
        return;
      }
      if (auto collision =
              FindCollisionIn(watched.numbers, watched.window, plan_.HighestTaken(e))) {
        StopCollided(e, *collision);
      }
    });
    return;
  }
  for (size_t e = 0; e < watched_.size(); ++e) {
    if (plan_.element(e).templates.empty() || plan_.Stopped(e)) continue;
    Watched& watched = watched_[e];
    auto numbers = source_.read(e, watched.older);
    if (!numbers) continue;
    // Taken after the read: the plan may hand out numbers meanwhile, and an earlier value would
    // make its own new rows look foreign.
    const int64_t highest_taken = plan_.HighestTaken(e);
    if (auto collision = FindCollision(*numbers, watched.older, highest_taken)) {
      StopCollided(e, *collision);
      continue;
    }
    // The bound trails by a check, so rows committed late are still seen. From latest 100, with
    // 110 and then 125 taken, the first three checks read above 100, 100 and 110. A failed read
    // skips this and keeps both bounds.
    watched.older = watched.newer;
    watched.newer = highest_taken;
  }
}

void CollisionWatch::Start(std::chrono::milliseconds period) {
  thread_ = std::thread([this, period] {
    std::unique_lock lock(mutex_);
    // False means the period passed without a stop, so the first check comes one period after
    // Start. A stop set during a check is seen before the next wait.
    while (!wake_.wait_for(lock, period, [this] { return stopping_; })) {
      // StopCollided locks mutex_ itself, so checking with it held would deadlock.
      lock.unlock();
      Check();
      lock.lock();
    }
  });
}

void CollisionWatch::Stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Waits for a check under way. The joinable test lets Stop run twice or without Start;
  // on_all_stopped_ must not call it from the watch's thread, which cannot join itself.
  if (thread_.joinable()) thread_.join();
}

bool CollisionWatch::Collided() const {
  std::lock_guard lock(mutex_);
  return collided_;
}

}  // namespace client_robot::replay
