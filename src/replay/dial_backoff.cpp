/*
 * Computes the growing pauses between failed copies and decides which failures call for one.
 */
#include "replay/dial_backoff.h"

#include <algorithm>

namespace client_robot::replay {
namespace {

constexpr uint16_t kTooManyConnections = 1040;
constexpr uint16_t kTooManyUserConnections = 1203;  // the server's max_user_connections
constexpr uint16_t kUserLimitReached = 1226;        // the account's own resource limits

}  // namespace

std::chrono::nanoseconds DialBackoff::Next() {
  // Zero starts a new series. The default policy gives 50, 100, 200, 400 and 800 ms, then 1 s each
  // time.
  const std::chrono::nanoseconds pause = next_.count() == 0 ? policy_.first : next_;
  // Capped here too, since a policy's first pause may exceed its longest.
  const std::chrono::nanoseconds capped = std::min(pause, policy_.longest);
  next_ = std::min(capped * 2, policy_.longest);
  return capped;
}

bool CouldNotReachDatabase(const metrics::CopyOutcome& outcome) {
  using Kind = metrics::CopyOutcome::Kind;
  if (outcome.kind == Kind::kDialFailed) return true;
  if (outcome.kind != Kind::kServerError) return false;
  return outcome.server_error == kTooManyConnections ||
         outcome.server_error == kTooManyUserConnections ||
         outcome.server_error == kUserLimitReached;
}

}  // namespace client_robot::replay
