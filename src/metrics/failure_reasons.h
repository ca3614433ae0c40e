#pragma once
// The first reason given for each kind of failed copy (each server error number, a lost
// connection, a failed dial), so that the summary can say why copies failed and not only
// how many. Recorded on failures only: the first of a kind is kept under a lock, later
// ones of the same kind cost the lock and a comparison.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/copy_outcome.h"

namespace client_robot::metrics {

struct FailureReason {
  CopyOutcome::Kind kind = CopyOutcome::Kind::kInserted;
  uint16_t server_error = 0;  // with kServerError
  std::string text;
};

class FirstFailureReasons {
 public:
  // Kinds kept at most; further ones go without a reason.
  static constexpr size_t kMaxKinds = 40;

  // Keeps `reason` when it is the first for the kind of `outcome`.
  void Record(const CopyOutcome& outcome, std::string_view reason);
  // The reasons kept, in the order their kinds first failed.
  std::vector<FailureReason> Snapshot() const;

 private:
  mutable std::mutex mutex_;
  std::vector<FailureReason> reasons_;
};

// The reason kept for `kind` (and `server_error`), or nothing.
const FailureReason* FindReason(const std::vector<FailureReason>& reasons, CopyOutcome::Kind kind,
                                uint16_t server_error = 0);

}  // namespace client_robot::metrics
