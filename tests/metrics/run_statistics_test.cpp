// The run's figures as several workers record them at once.
#include "metrics/run_statistics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metrics/copy_record.h"

namespace client_robot::metrics {
namespace {

using std::chrono::microseconds;
using Clock = std::chrono::steady_clock;

// Start defaults to the clock's epoch, so a test can give Snapshot a plain time since the start.
// The result is built in place in the caller, so RunStatistics need not be movable.
RunStatistics MakeStatistics(bool paced, Clock::time_point start = Clock::time_point()) {
  return RunStatistics({"SMF/SZ_01", "AMF/AZ_02"}, paced, std::chrono::system_clock::time_point(),
                       start);
}

TEST(RunStatisticsTest, EightThreadsRecordingAtOnceLoseNothing) {
  RunStatistics statistics({"SMF/SZ_01", "AMF/AZ_02"}, true, {}, Clock::time_point());
  constexpr int kThreads = 8;
  constexpr int kCopies = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The statistics are shared by reference, while t is captured by value because the loop goes
    // on changing it as the threads run.
    threads.emplace_back([&statistics, t] {
      for (int i = 0; i < kCopies; ++i) {
        // Thread t numbers copies t, t + 8, t + 16, ... of element t % 2; every tenth
        // fails, by kind in turn.
        CopyRecord copy;
        copy.element = static_cast<size_t>(t % 2);
        // The numbers of two threads never meet: i * 8 + t is different for each pair of i and t
        // below 8. The cast makes the product 64 bits wide.
        copy.alarm_seq = 1000 + static_cast<int64_t>(i) * kThreads + t;
        copy.duration = microseconds(100 + i % 900);
        copy.schedule_delay = microseconds(i % 50);
        if (i % 10 == 9) {
          // i / 10 numbers a thread's failures, so i = 9, 19, 29 give kinds 0, 1, 2. Of its 2,000
          // failures 667 are server errors, 667 lost connections and 666 failed dials.
          const int kind = (i / 10) % 3;
          copy.outcome = kind == 0   ? CopyOutcome::ServerError(1146)
                         : kind == 1 ? CopyOutcome::ConnectionLost()
                                     : CopyOutcome::DialFailed();
        }
        statistics.RecordCopy(copy);
        if (i % 1000 == 0) statistics.RecordConnectionOpened();
      }
      statistics.RecordSlotsLetGo(3);
    });
  }
  // The exact totals below hold only once every thread has ended; a snapshot taken earlier could
  // miss copies.
  for (std::thread& thread : threads) thread.join();

  const RunSnapshot snapshot = statistics.Snapshot(Clock::time_point(std::chrono::seconds(4)));
  EXPECT_EQ(snapshot.elapsed, std::chrono::seconds(4));
  EXPECT_EQ(snapshot.Attempted(), uint64_t{kThreads} * kCopies);
  // 160,000 copies are attempted and 16,000 of them fail, which leaves 144,000 inserted.
  EXPECT_EQ(snapshot.Failed(), uint64_t{kThreads} * kCopies / 10);
  EXPECT_EQ(snapshot.slots_let_go, 3u * kThreads);
  EXPECT_EQ(snapshot.connections_opened, uint64_t{kThreads} * (kCopies / 1000));
  // Each element's numbers: threads 0, 2, 4, 6 and 1, 3, 5, 7.
  ASSERT_EQ(snapshot.elements.size(), 2u);
  EXPECT_EQ(snapshot.elements[0].first_alarm_seq, 1000);
  // Thread 6 makes this copy at i = 19999, giving 1000 + 159992 + 6 = 160998. That copy fails, so
  // the range of numbers must cover failed copies as well as inserted ones.
  EXPECT_EQ(snapshot.elements[0].last_alarm_seq, 1000 + (kCopies - 1) * kThreads + 6);
  EXPECT_EQ(snapshot.elements[1].first_alarm_seq, 1001);
  EXPECT_EQ(snapshot.elements[1].last_alarm_seq, 1000 + (kCopies - 1) * kThreads + 7);
  EXPECT_EQ(snapshot.elements[0].inserted + snapshot.elements[0].failed,
            uint64_t{kThreads / 2} * kCopies);
  // The failures by kind add up to the failed copies.
  ASSERT_EQ(snapshot.server_errors.size(), 1u);
  EXPECT_EQ(snapshot.server_errors[0].number, 1146);
  EXPECT_EQ(snapshot.server_errors[0].copies + snapshot.connection_lost + snapshot.dial_failed,
            snapshot.Failed());
  EXPECT_GT(snapshot.connection_lost, 0u);
  EXPECT_GT(snapshot.dial_failed, 0u);
  // The duration's histogram and recorder saw every inserted copy, the failed ones' every
  // failed copy, the delay's every copy.
  uint64_t histogram_total = 0, failed_total = 0, delay_total = 0;
  for (const uint64_t n : snapshot.copy_duration.counts) histogram_total += n;
  for (const uint64_t n : snapshot.failed_duration.counts) failed_total += n;
  for (const uint64_t n : snapshot.schedule_delay.counts) delay_total += n;
  EXPECT_EQ(histogram_total, snapshot.Inserted());
  EXPECT_EQ(failed_total, snapshot.Failed());
  EXPECT_EQ(delay_total, snapshot.Attempted());
  EXPECT_EQ(snapshot.copy_latency.total, snapshot.Inserted());
  EXPECT_EQ(snapshot.failed_latency.total, snapshot.Failed());
  // 999 us is the duration of copies 899, 1799, ..., all failed.
  EXPECT_EQ(snapshot.copy_latency.max, microseconds(998));
  EXPECT_EQ(snapshot.failed_latency.max, microseconds(999));
}

TEST(RunStatisticsTest, ServerErrorsAreGroupedByNumberAndThoseBeyondTheTableCountedTogether) {
  RunStatistics statistics = MakeStatistics(false);
  for (uint16_t number = 2000; number < 2000 + kServerErrorKinds + 5; ++number) {
    for (int copy = 0; copy < 2; ++copy) {
      statistics.RecordCopy(Copy(0, 1, {}, CopyOutcome::ServerError(number)));
    }
  }
  // The table is full by now, so 1062 joins the copies counted together although it is lower than
  // every number held. With two copies of each of the five numbers that found no room, that makes
  // 11.
  statistics.RecordCopy(Copy(0, 1, {}, CopyOutcome::ServerError(1062)));
  const RunSnapshot snapshot = statistics.Snapshot(Clock::time_point());
  ASSERT_EQ(snapshot.server_errors.size(), kServerErrorKinds);
  EXPECT_EQ(snapshot.server_errors.front().number, 2000);  // ascending
  EXPECT_EQ(snapshot.server_errors.front().copies, 2u);
  EXPECT_EQ(snapshot.other_server_errors, 2u * 5 + 1);
  EXPECT_EQ(snapshot.Failed(), 2u * (kServerErrorKinds + 5) + 1);
}

TEST(RunStatisticsTest, ElementsWithoutCopiesHaveNoSequenceNumbersAndUnknownIndexesCountNoElement) {
  RunStatistics statistics = MakeStatistics(false);
  // Zero is a real sequence number here: element 1 must report 0 as its first and last, while
  // element 0, which has no copies, reports no value.
  statistics.RecordCopy(Copy(1, 0));
  // Index 7 is beyond the two elements, so this copy is missing from Inserted(), yet its latency
  // is still recorded: one inserted, two latencies.
  statistics.RecordCopy(Copy(7, 5));
  statistics.SetWorkers(4);
  const RunSnapshot snapshot = statistics.Snapshot(Clock::time_point());
  EXPECT_FALSE(snapshot.elements[0].first_alarm_seq.has_value());
  EXPECT_FALSE(snapshot.elements[0].last_alarm_seq.has_value());
  EXPECT_EQ(snapshot.elements[1].first_alarm_seq, 0);
  EXPECT_EQ(snapshot.elements[1].last_alarm_seq, 0);
  EXPECT_EQ(snapshot.Inserted(), 1u);
  EXPECT_EQ(snapshot.copy_latency.total, 2u);
  EXPECT_EQ(snapshot.workers, 4);
  EXPECT_FALSE(snapshot.paced);
}

}  // namespace
}  // namespace client_robot::metrics
