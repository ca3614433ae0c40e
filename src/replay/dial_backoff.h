#pragma once
// The pauses of a worker whose copies cannot reach the database (the server down or
// refusing connections at its limit): each failure in a row doubles the pause, up to the
// longest; a copy that reaches the database again ends the series. A value: the worker
// keeps one and asks it for each pause, so the schedule is checked without any clock.

#include <chrono>

#include "metrics/run_statistics.h"

namespace client_robot::replay {

struct DialBackoffPolicy {
  std::chrono::nanoseconds first = std::chrono::milliseconds(50);
  // Also how late, at most, a worker notices that the database answers again.
  std::chrono::nanoseconds longest = std::chrono::seconds(1);
};

class DialBackoff {
 public:
  explicit DialBackoff(DialBackoffPolicy policy = {}) : policy_(policy) {}

  // The pause after one more failure in a row.
  std::chrono::nanoseconds Next();
  // The database was reached: the next failure starts a new series.
  void Reset() { next_ = std::chrono::nanoseconds(0); }

 private:
  DialBackoffPolicy policy_;
  std::chrono::nanoseconds next_{0};  // 0: no failure in a row yet
};

// The copy failed because no connection could be had: the dial failed, or the server
// refused the login at its connection limit (1040), at max_user_connections (1203) or at
// a limit of the account's own (1226, which also ends statements past an hourly limit:
// waiting serves those too).
bool CouldNotReachDatabase(const metrics::CopyOutcome& outcome);

}  // namespace client_robot::replay
