/*
 * Spreads the recorders over shards, each with its own batch and mutex, and merges full batches
 * into one record. Locks are taken in one order, a shard's mutex before record_mutex_; the reverse
 * could deadlock.
 */
#include "metrics/row_record_shards.h"

#include <algorithm>
#include <utility>

namespace client_robot::metrics {

// elements_ takes the size before record_ moves the vector away, as members are initialised in the
// order of their declaration.
RowRecordShards::RowRecordShards(std::vector<RowRecord::ElementKey> elements, size_t recorders)
    : elements_(elements.size()),
      count_(std::max<size_t>(recorders, 1)),
      shards_(std::make_unique<Shard[]>(count_)),
      record_(std::move(elements)) {}

void RowRecordShards::SetIdStep(int64_t step) {
  // Fold reads the step without record_mutex_, so it must not change once recording has begun.
  id_step_ = std::max<int64_t>(step, 1);
  std::lock_guard lock(record_mutex_);
  record_.SetIdStep(id_step_);
}

std::unique_lock<std::mutex> RowRecordShards::Record(size_t shard, size_t element,
                                                     int64_t alarm_seq, int64_t id,
                                                     const CopyOutcome& outcome) {
  Shard& own = shards_[shard % count_];
  std::unique_lock lock(own.mutex);
  const bool inserted = outcome.kind == CopyOutcome::Kind::kInserted;
  // A failed copy that the table cannot hold is no row of the run.
  if (element < elements_ && (inserted || outcome.in_doubt)) {
    own.batch.Add({.element = element, .alarm_seq = alarm_seq, .id = id, .in_doubt = !inserted});
    // Emptying a full batch at once leaves room for the next Add, which does not check.
    if (own.batch.Full()) Fold(own);
  }
  return lock;
}

void RowRecordShards::Fold(Shard& shard) {
  // Ordered under the shard's lock alone: the record's lock is held for the merge only.
  shard.batch.Order(id_step_);
  {
    std::lock_guard lock(record_mutex_);
    record_.Fold(shard.batch);
  }
  shard.batch.Clear();
}

RecordedRows RowRecordShards::Read(const std::function<void()>& while_held) {
  std::vector<std::unique_lock<std::mutex>> held;
  held.reserve(count_);
  for (size_t i = 0; i < count_; ++i) {
    // Each lock is kept until the return, so no copy slips in between the callback and the read. A
    // thread still holding a lock from Record must not come here.
    held.emplace_back(shards_[i].mutex);
    if (!shards_[i].batch.Empty()) Fold(shards_[i]);
  }
  if (while_held) while_held();
  std::lock_guard lock(record_mutex_);
  return record_.Read();
}

}  // namespace client_robot::metrics
