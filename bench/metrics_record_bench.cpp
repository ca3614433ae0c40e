// What recording a copy costs a worker (one and two threads recording into the same
// statistics), with the heap allocations per copy, which must be 0; and what a scrape
// and a progress line cost the threads that make them.
#include <benchmark/benchmark.h>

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
BENCHMARK(BM_RecordCopy)->Threads(1)->Threads(2)->UseRealTime();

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
