// The record of rows as a run's workers fill it, each in its own shard: snapshots taken
// while they record still find the record adding up to the counts, and the record stays
// a handful of ranges, keys given in steps included.
#include "metrics/row_record_shards.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "metrics/copy_record.h"
#include "metrics/run_statistics.h"

namespace client_robot::metrics {
namespace {

using Clock = std::chrono::steady_clock;

// What a snapshot with the record must show whenever it is taken: each element's numbers
// as many as its inserted copies, the keys as many as the run's, a copy in doubt recorded
// for each counted.
void ExpectAddsUp(const RunStatistics::SnapshotAndRows& taken) {
  ASSERT_TRUE(taken.rows.has_value());
  const RecordedRows& rows = *taken.rows;
  ASSERT_EQ(rows.elements.size(), taken.run.elements.size());
  uint64_t in_doubt = 0;
  for (size_t e = 0; e < rows.elements.size(); ++e) {
    ASSERT_TRUE(WellFormed(rows.elements[e].alarm_seq));
    ASSERT_EQ(CountOf(rows.elements[e].alarm_seq), taken.run.elements[e].inserted) << e;
    ASSERT_EQ(rows.elements[e].inserted, taken.run.elements[e].inserted);
    in_doubt += rows.elements[e].in_doubt.size();
  }
  ASSERT_TRUE(WellFormed(rows.ids, rows.id_step));
  ASSERT_EQ(CountOf(rows.ids, rows.id_step), taken.run.Inserted());
  ASSERT_EQ(in_doubt, taken.run.in_doubt);
}

// Four workers over two elements, numbers and keys claimed from counters they share as a
// run's are, keys two apart (auto_increment_increment 2); every 25th copy fails, burning
// its key, every 100th of those in doubt. A reader takes snapshots all the while.
TEST(RowRecordShardsTest, SnapshotsWhileWorkersRecordAddUpAndTheRecordStaysCompact) {
  RunStatistics statistics({"SMF/SZ_01", "AMF/AZ_02"}, false, {}, Clock::time_point());
  constexpr int kWorkers = 4;
  constexpr int kCopies = 30000;
  statistics.RecordRows({{"SMF", "SZ_01"}, {"AMF", "AZ_02"}}, kWorkers);
  statistics.SetRowIdStep(2);
  std::atomic<int64_t> next_key{1};
  std::atomic<int64_t> next_seq[2] = {100, 500};
  std::atomic<int> working{kWorkers};
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kCopies; ++i) {
        // Each worker copies both elements, in turn.
        const size_t element = static_cast<size_t>((i + w) % 2);
        CopyRecord copy = Copy(element, next_seq[element].fetch_add(1));
        copy.id = next_key.fetch_add(2);
        copy.shard = static_cast<size_t>(w);
        if (i % 25 == 24) {
          copy.outcome = i % 100 == 99 ? CopyOutcome::ConnectionLost().InDoubt()
                                       : CopyOutcome::ServerError(1213);
          if (!copy.outcome.in_doubt) copy.id = 0;
        }
        statistics.RecordCopy(copy);
      }
      --working;
    });
  }
  int snapshots = 0;
  while (working > 0 || snapshots < 3) {
    ExpectAddsUp(statistics.SnapshotWithRows(Clock::now()));
    if (::testing::Test::HasFatalFailure()) break;
    ++snapshots;
  }
  for (std::thread& worker : workers) worker.join();
  const RunStatistics::SnapshotAndRows end = statistics.SnapshotWithRows(Clock::now());
  ExpectAddsUp(end);
  EXPECT_EQ(end.run.Inserted(), uint64_t{kWorkers} * kCopies * 24 / 25);
  EXPECT_EQ(end.rows->id_step, 2);
  // A gap for each failed copy at most, never a range a copy.
  EXPECT_LE(end.rows->ids.size(), end.run.Failed() + 1);
  for (const ElementRows& element : end.rows->elements) {
    EXPECT_LE(element.alarm_seq.size(), end.run.Failed() + 1);
  }
}

// Shard numbers beyond the recorders share a shard, and a copy of an element beyond the
// run's is neither counted nor recorded: the record adds up all the same, down to a copy
// still in a batch.
TEST(RowRecordShardsTest, AnyShardNumberIsRightAndUnknownElementsAreLeftOut) {
  RunStatistics statistics({"SMF/SZ_01"}, false, {}, Clock::time_point());
  statistics.RecordRows({{"SMF", "SZ_01"}}, 2);
  const size_t shards[] = {0, 1, 2, 7, 1};
  for (int i = 0; i < 5; ++i) {
    CopyRecord copy = Copy(0, 10 + i);
    copy.id = 40 + i;
    copy.shard = shards[i];
    statistics.RecordCopy(copy);
  }
  CopyRecord stranger = Copy(3, 99);
  stranger.id = 60;
  statistics.RecordCopy(stranger);
  const RunStatistics::SnapshotAndRows taken = statistics.SnapshotWithRows(Clock::now());
  ExpectAddsUp(taken);
  EXPECT_EQ(taken.rows->elements[0].alarm_seq, (std::vector<ValueRange>{{10, 14}}));
  EXPECT_EQ(taken.rows->ids, (std::vector<ValueRange>{{40, 44}}));
  EXPECT_EQ(taken.rows->id_step, 1);
}

}  // namespace
}  // namespace client_robot::metrics
