/*
 * Pairs each insert in flight with the epoch read when it was queued. Queue writes at the ring's
 * tail and Next reads at its head, so the pairing relies on outcomes coming back in queue order.
 */
#include "replay/database_copy_pipe.h"

#include <utility>

namespace client_robot::replay {

DatabaseCopyPipe::DatabaseCopyPipe(mysql::Database& db, size_t depth, Epoch epoch, Tell tell,
                                   std::source_location site)
    : inserts_(db, depth, site), epoch_(std::move(epoch)), tell_(std::move(tell)), epochs_(depth) {}

void DatabaseCopyPipe::Queue(Alarm& copy) {
  // With more than depth copies in flight, this would overwrite the oldest epoch.
  epochs_[(head_ + count_++) % epochs_.size()] = epoch_();
  inserts_.Queue(copy);
}

std::optional<metrics::CopyOutcome> DatabaseCopyPipe::Next(
    std::optional<std::chrono::nanoseconds> timeout) {
  std::optional<alarm_store::PipelinedInsert> inserted = inserts_.Next(timeout);
  // No outcome: the ring stays as it is for the next call.
  if (!inserted) return std::nullopt;
  const uint64_t epoch = epochs_[head_];
  head_ = (head_ + 1) % epochs_.size();
  --count_;
  const metrics::CopyOutcome outcome = tell_(inserted->result, epoch);
  return inserted->in_doubt ? outcome.InDoubt() : outcome;
}

}  // namespace client_robot::replay
