#pragma once
// The watch that finds another process using the sequence numbers this run hands out:
// a client_robot started with the plain command line, or one whose start did not see
// this one. Every period it reads, for each element still copied, what the table holds
// above a recent bound: a number higher than any this run has taken, or a number
// stored twice, is another writer's. That element is then stopped (no copy of it starts
// any more), with one log line. The copies themselves do nothing for it: the run's
// highest number of an element follows from the plan's count of copies taken.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "alarm_store/element_numbers.h"
#include "mysql/error.h"
#include "replay/copy_plan.h"

namespace client_robot::replay {

// Reads what the table holds of element `element` (an index into the plan) above `above`.
using ReadElementNumbers =
    std::function<mysql::Result<alarm_store::ElementNumbers>(size_t element, int64_t above)>;

// What one read of the rows added lately holds of an element of the plan; `window` says
// which rows were read, for the message: one text for all the elements of a read, held
// by the read's source while it reads.
struct WatchedNumbers {
  size_t element = 0;
  alarm_store::ElementNumbers numbers;
  std::string_view window;
};
// Reads, in one go, what the table holds of every element of the plan that it has rows of
// among those added lately, giving each element's numbers to `each` as they come (no list
// of thousands of elements is made at every check).
using EachWatched = std::function<void(const WatchedNumbers&)>;
using ReadRecentNumbers = std::function<mysql::Result<void>(const EachWatched& each)>;

// What the watch works with: the read (of each element, or of all at once), and what it
// does first at each check (keeping the connection of the run's claim in use, so that the
// server does not end it as idle).
struct WatchSource {
  ReadElementNumbers read;
  std::function<void()> before_check = {};
  // When set, used in place of `read`: one read a check, whatever the number of elements.
  ReadRecentNumbers read_recent = {};

  bool Watches() const { return read || read_recent; }
};

// Why the numbers read above `above` show another writer, when they do; `highest_taken`
// is this run's highest number of the element, read after the numbers were.
std::optional<std::string> FindCollision(const alarm_store::ElementNumbers& numbers, int64_t above,
                                         int64_t highest_taken);
// The same for the rows `window` describes ("added since id 41").
std::optional<std::string> FindCollisionIn(const alarm_store::ElementNumbers& numbers,
                                           std::string_view window, int64_t highest_taken);

class CollisionWatch {
 public:
  static constexpr std::chrono::milliseconds kPeriod{1000};

  // `on_all_stopped` is called, once, when the last element still copied is stopped.
  CollisionWatch(CopyPlan& plan, std::vector<std::string> element_names, WatchSource source,
                 std::function<void()> on_all_stopped);
  ~CollisionWatch();
  CollisionWatch(const CollisionWatch&) = delete;
  CollisionWatch& operator=(const CollisionWatch&) = delete;

  // One check of every element still copied. A read that fails is tried at the next check.
  void Check();
  // Stops element `e`, once, with its log line.
  void StopCollided(size_t e, const std::string& collision);
  // Checks every `period` on a thread of its own until Stop.
  void Start(std::chrono::milliseconds period = kPeriod);
  void Stop();
  // True once an element was stopped.
  bool Collided() const;

 private:
  struct Watched {
    // The read covers the numbers above `older`: this run's highest number two checks
    // ago, so that a number stored twice is seen while the other writer trails a little.
    int64_t older = 0;
    int64_t newer = 0;
  };

  CopyPlan& plan_;
  const std::vector<std::string> names_;
  const WatchSource source_;
  const std::function<void()> on_all_stopped_;
  std::vector<Watched> watched_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  bool collided_ = false;
  std::thread thread_;
};

}  // namespace client_robot::replay
