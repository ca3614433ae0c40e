// What recording a copy costs a worker (one and two threads recording into the same
// statistics), with the heap allocations per copy, which must be 0; the same with the
// record of rows (-summary-json) beside, as a pair (run with
// --benchmark_enable_random_interleaving=true --benchmark_repetitions=N to interleave them);
// and what a scrape and a progress line cost the threads that make them.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "counted_new.h"
#include "metrics/progress_line.h"
#include "metrics/prometheus_text.h"
#include "metrics/run_statistics.h"

namespace {

using client_robot::metrics::CopyOutcome;
using client_robot::metrics::CopyRecord;
using client_robot::metrics::RunStatistics;
using Clock = std::chrono::steady_clock;

RunStatistics& SharedStatistics() {
  static RunStatistics statistics({"SMF/SZ_01", "SMF/SZ_02", "AMF/AZ_01", "UPF/UZ_01"}, true,
                                  std::chrono::system_clock::now(), Clock::now());
  return statistics;
}

void BM_RecordCopy(benchmark::State& state) {
  RunStatistics& statistics = SharedStatistics();
  CopyRecord copy;
  copy.element = static_cast<size_t>(state.thread_index()) % 4;
  int64_t seq = 0;
  const uint64_t before = client_robot::bench::CountedAllocations();
  for (auto _ : state) {
    copy.alarm_seq = ++seq;
    // Durations from 50 us to about 3 ms, every fiftieth copy failing.
    copy.duration = std::chrono::nanoseconds(50'000 + (seq * 7919) % 3'000'000);
    copy.schedule_delay = std::chrono::nanoseconds((seq * 104729) % 200'000);
    copy.outcome = seq % 50 == 0 ? CopyOutcome::ServerError(1213) : CopyOutcome::Inserted();
    statistics.RecordCopy(copy);
  }
  // Every thread's allocations land in the one count: read it on one thread only.
  if (state.thread_index() == 0) {
    state.counters["allocs_per_copy"] =
        benchmark::Counter(static_cast<double>(client_robot::bench::CountedAllocations() - before) /
                           static_cast<double>(state.iterations()));
  }
}
BENCHMARK(BM_RecordCopy)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

RunStatistics& StatisticsWithRows() {
  static RunStatistics& statistics = [] -> RunStatistics& {
    static RunStatistics made({"SMF/SZ_01", "SMF/SZ_02", "AMF/AZ_01", "UPF/UZ_01"}, true,
                              std::chrono::system_clock::now(), Clock::now());
    // A shard for each of up to four recording threads, as a run has one a worker.
    made.RecordRows({{"SMF", "SZ_01"}, {"SMF", "SZ_02"}, {"AMF", "AZ_01"}, {"UPF", "UZ_01"}}, 4);
    return made;
  }();
  return statistics;
}

// The copies of a run as the server numbers them: each thread's next alarm_seq of its
// element and the table's next key, taken from counters shared as a run's are, so that
// the keys reach the record a little out of order across threads.
std::atomic<int64_t> next_key{1};
std::atomic<int64_t> next_seq[4] = {1, 1, 1, 1};

// The pair of BM_RecordCopy: the same copies, each also entered in the record of rows,
// each thread in its own shard.
void BM_RecordCopyWithRows(benchmark::State& state) {
  RunStatistics& statistics = StatisticsWithRows();
  CopyRecord copy;
  copy.element = static_cast<size_t>(state.thread_index()) % 4;
  copy.shard = static_cast<size_t>(state.thread_index());
  int64_t n = 0;
  const uint64_t before = client_robot::bench::CountedAllocations();
  for (auto _ : state) {
    ++n;
    copy.alarm_seq = next_seq[copy.element].fetch_add(1, std::memory_order_relaxed);
    copy.duration = std::chrono::nanoseconds(50'000 + (n * 7919) % 3'000'000);
    copy.schedule_delay = std::chrono::nanoseconds((n * 104729) % 200'000);
    copy.outcome = n % 50 == 0 ? CopyOutcome::ServerError(1213) : CopyOutcome::Inserted();
    // A failed insert burns its key too.
    copy.id = next_key.fetch_add(1, std::memory_order_relaxed);
    if (n % 50 == 0) copy.id = 0;
    statistics.RecordCopy(copy);
  }
  if (state.thread_index() == 0) {
    // Folds into the shared ranges grow them now and then: a few per thousand copies.
    state.counters["allocs_per_copy"] =
        benchmark::Counter(static_cast<double>(client_robot::bench::CountedAllocations() - before) /
                           static_cast<double>(state.iterations()));
    state.counters["ranges"] = benchmark::Counter(
        static_cast<double>(statistics.SnapshotWithRows(Clock::now()).rows->ids.size()));
  }
}
BENCHMARK(BM_RecordCopyWithRows)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_RenderScrape(benchmark::State& state) {
  RunStatistics& statistics = SharedStatistics();
  for (auto _ : state) {
    benchmark::DoNotOptimize(client_robot::metrics::RenderPrometheusText(
        statistics.Snapshot(Clock::now()), "1.0.0", client_robot::platform::ReadProcessUsage()));
  }
}
BENCHMARK(BM_RenderScrape);

void BM_ProgressLine(benchmark::State& state) {
  RunStatistics& statistics = SharedStatistics();
  auto before = statistics.Snapshot(Clock::now());
  for (auto _ : state) {
    auto now = statistics.Snapshot(Clock::now());
    benchmark::DoNotOptimize(
        client_robot::metrics::FormatProgressLine(now, before, statistics.TakeIntervalMax()));
    before = std::move(now);
  }
}
BENCHMARK(BM_ProgressLine);

}  // namespace
