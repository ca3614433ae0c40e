/*
 * Keeps one reason text per kind of failure, filled by Record and copied out by Snapshot under the
 * same lock. FindReason takes no lock, so Record can call it while holding the mutex.
 */
#include "metrics/failure_reasons.h"

#include <algorithm>

namespace client_robot::metrics {

void FirstFailureReasons::Record(const CopyOutcome& outcome, std::string_view reason) {
  if (outcome.kind == CopyOutcome::Kind::kInserted) return;
  std::lock_guard lock(mutex_);
  // Search and insertion share one lock, so two threads cannot both add the same kind.
  if (reasons_.size() >= kMaxKinds ||
      FindReason(reasons_, outcome.kind, outcome.server_error) != nullptr) {
    return;
  }
  reasons_.push_back({outcome.kind, outcome.server_error, std::string(reason)});
}

std::vector<FailureReason> FirstFailureReasons::Snapshot() const {
  std::lock_guard lock(mutex_);
  return reasons_;
}

// The pointer returned looks into `reasons` and ends with it; server_error counts only for
// kServerError.
const FailureReason* FindReason(const std::vector<FailureReason>& reasons, CopyOutcome::Kind kind,
                                uint16_t server_error) {
  const bool numbered = kind == CopyOutcome::Kind::kServerError;
  const auto found = std::ranges::find_if(reasons, [&](const FailureReason& reason) {
    return reason.kind == kind && (!numbered || reason.server_error == server_error);
  });
  return found == reasons.end() ? nullptr : &*found;
}

}  // namespace client_robot::metrics
