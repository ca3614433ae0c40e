// What a run with stages adds to each copy: the schedule's due time from the rate's
// integral (against a constant rate), and the recording of the latency from schedule with
// the stage and second it falls in (against the plain paced recording). Each pair runs in
// one program, one after the other; the heap allocations per copy must be 0.
#include <benchmark/benchmark.h>

#include <chrono>
#include <optional>

#include "common/load_shape.h"
#include "counted_new.h"
#include "metrics/run_statistics.h"
#include "replay/schedule.h"

namespace {

using StageClock = std::chrono::steady_clock;

// The benchmark's ramp: 100 to 20,000 copies a second over two minutes.
client_robot::LoadShape BenchRamp() {
  return client_robot::LoadShape(100, {{std::chrono::minutes(2), 20'000}});
}

void ReportAllocations(benchmark::State& state, uint64_t before) {
  if (state.thread_index() == 0) {
    state.counters["allocs_per_copy"] =
        benchmark::Counter(static_cast<double>(client_robot::bench::CountedAllocations() - before) /
                           static_cast<double>(state.iterations()));
  }
}

// Takes slots as workers do, asked early so that none is let go; a new schedule once the
// ramp's slots (1.2 million) are all taken.
void TakeSlots(benchmark::State& state, const client_robot::replay::ScheduleLimits& limits) {
  const auto start = StageClock::now();
  std::optional<client_robot::replay::Schedule> schedule;
  schedule.emplace(limits, start);
  // The allocations of a new schedule (its copy of the stages) are not the slots': they
  // are taken out of the count.
  uint64_t before = client_robot::bench::CountedAllocations();
  for (auto _ : state) {
    const auto slot = schedule->Take(start);
    if (slot.end) {
      state.PauseTiming();
      const uint64_t renewing = client_robot::bench::CountedAllocations();
      schedule.emplace(limits, start);
      before += client_robot::bench::CountedAllocations() - renewing;
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(slot.due);
  }
  ReportAllocations(state, before);
}

void BM_TakeSlotConstantRate(benchmark::State& state) {
  TakeSlots(state, {.rate = 10'050, .duration = std::chrono::minutes(2)});
}
BENCHMARK(BM_TakeSlotConstantRate);

void BM_TakeSlotStages(benchmark::State& state) { TakeSlots(state, {.stages = BenchRamp()}); }
BENCHMARK(BM_TakeSlotStages);

// One statistics per variant, shared by the threads that record into it.
client_robot::metrics::RunStatistics& PacedStatistics(bool staged) {
  static client_robot::metrics::RunStatistics plain(
      {"SMF/SZ_01"}, true, std::chrono::system_clock::now(), StageClock::now());
  static client_robot::metrics::RunStatistics stages(
      {"SMF/SZ_01"}, true, std::chrono::system_clock::now(), StageClock::now(),
      client_robot::metrics::ScheduleFigures{.latency_from_schedule = true, .stages = BenchRamp()});
  return staged ? stages : plain;
}

void RecordPacedCopies(benchmark::State& state, bool staged) {
  client_robot::metrics::RunStatistics& statistics = PacedStatistics(staged);
  client_robot::metrics::CopyRecord copy;
  int64_t seq = 0;
  const uint64_t before = client_robot::bench::CountedAllocations();
  for (auto _ : state) {
    copy.alarm_seq = ++seq;
    copy.duration = std::chrono::nanoseconds(50'000 + (seq * 7919) % 3'000'000);
    copy.schedule_delay = std::chrono::nanoseconds((seq * 104729) % 200'000);
    // Due times over the whole ramp, so that every stage and second is met.
    copy.due = std::chrono::nanoseconds((seq * 1'000'003) % 120'000'000'000);
    copy.outcome = seq % 50 == 0 ? client_robot::metrics::CopyOutcome::ServerError(1213)
                                 : client_robot::metrics::CopyOutcome::Inserted();
    statistics.RecordCopy(copy);
  }
  ReportAllocations(state, before);
}

void BM_RecordPacedCopy(benchmark::State& state) { RecordPacedCopies(state, false); }
BENCHMARK(BM_RecordPacedCopy)->Threads(1)->Threads(2)->UseRealTime();

void BM_RecordStagedCopy(benchmark::State& state) { RecordPacedCopies(state, true); }
BENCHMARK(BM_RecordStagedCopy)->Threads(1)->Threads(2)->UseRealTime();

}  // namespace
