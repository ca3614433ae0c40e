#pragma once
// The record of rows (metrics/row_record.h) as the workers of a run fill it together,
// off any lock they share on a copy's path: each recorder (a worker) enters its copies in
// a shard of its own, a batch under a lock that only it and a reader take, and folds the
// batch into the shared record, under the record's lock, once it is full (one fold every
// RowBatch::kCapacity copies). A reader holds every shard, in order, folds them, and reads
// the record while they are held; the recorders count their copies under their shard's
// lock too, so that the record the reader sees adds up to the counts it reads meanwhile.
// The room taken is the shards' batches and the record's ranges.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "metrics/copy_outcome.h"
#include "metrics/row_batch.h"
#include "metrics/row_record.h"

namespace client_robot::metrics {

class RowRecordShards {
 public:
  // `recorders` shards, at least one.
  RowRecordShards(std::vector<RowRecord::ElementKey> elements, size_t recorders);

  // The server gives keys `step` apart; before any copy is recorded.
  void SetIdStep(int64_t step);

  // Enters a copy in shard `shard` (any number; one per recorder keeps them apart) and
  // returns that shard's lock, held: the caller counts the copy under it.
  [[nodiscard]] std::unique_lock<std::mutex> Record(size_t shard, size_t element, int64_t alarm_seq,
                                                    int64_t id, const CopyOutcome& outcome);

  // The record whole, `while_held` called with every shard held and folded, just before
  // the record is read.
  RecordedRows Read(const std::function<void()>& while_held);

 private:
  struct alignas(64) Shard {
    std::mutex mutex;
    RowBatch batch;
  };
  // Under the shard's lock.
  void Fold(Shard& shard);

  const size_t elements_;
  const size_t count_;
  std::unique_ptr<Shard[]> shards_;
  int64_t id_step_ = 1;
  std::mutex record_mutex_;  // held while a batch is folded and while the record is read
  RowRecord record_;
};

}  // namespace client_robot::metrics
