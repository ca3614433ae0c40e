// Making a copy from its template, as a worker does before each insert: the template's
// fields and number only, and with -fresh-times -unique-alarm-ids (the clock read, the
// event time written in its layout, the clear time moved, the number appended). Reports
// heap allocations per copy, which must be 0 for both. Run the pair interleaved:
//   client_robot_bench --benchmark_filter=MakeCopy --benchmark_repetitions=10
//     --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <vector>

#include "counted_new.h"
#include "replay/copy_maker.h"
#include "replay/copy_plan.h"

namespace {

using client_robot::Alarm;
using client_robot::DateTime;
using client_robot::replay::CopyChanges;
using client_robot::replay::CopyMaker;
using client_robot::replay::CopyPlan;
using client_robot::replay::ElementStart;

// Three templates as bench/bench_sandbox.bash stores them.
std::vector<ElementStart> Templates() {
  std::vector<Alarm> templates(3);
  const char* events[] = {"2024-03-05 09:07:02", "2024-03-05 09:08:00.120",
                          "2024-03-05T09:09:30+08:00"};
  for (int i = 0; i < 3; ++i) {
    Alarm& alarm = templates[static_cast<size_t>(i)];
    alarm.AlarmSeq = i + 1;
    alarm.AlarmId = "ALM-000" + std::to_string(i + 1);
    alarm.NeId = "SZ_01";
    alarm.NeType = "SMF";
    alarm.AlarmTitle = "Link down";
    alarm.EventTime = events[i];
    alarm.LocationInfo = "rack 3, slot 1";
    alarm.AddInfo = "add info";
    if (i > 0) alarm.ClearTime = DateTime{2024, 3, 5, 10, 0, 0, 250'000'000};
  }
  std::vector<ElementStart> starts(1);
  starts[0].element = {"SMF", "SZ_01"};
  starts[0].templates = std::move(templates);
  starts[0].latest_seq = 3;
  return starts;
}

void MakeCopies(benchmark::State& state, const CopyChanges& changes) {
  CopyPlan plan(Templates());
  CopyMaker maker = changes.Any() ? CopyMaker(plan, changes) : CopyMaker();
  Alarm copy;
  // The first pass gives the record room for its texts, as a worker's first copies do.
  for (int i = 0; i < 3; ++i) maker.Make(plan.Take(), copy);
  const uint64_t allocations = client_robot::bench::CountedAllocations();
  for (auto _ : state) {
    maker.Make(plan.Take(), copy);
    benchmark::DoNotOptimize(copy);
  }
  state.counters["allocs/copy"] = benchmark::Counter(
      static_cast<double>(client_robot::bench::CountedAllocations() - allocations) /
      static_cast<double>(state.iterations()));
}

void BM_MakeCopyPlain(benchmark::State& state) { MakeCopies(state, CopyChanges{}); }
BENCHMARK(BM_MakeCopyPlain);

void BM_MakeCopyFreshTimesUniqueIds(benchmark::State& state) {
  MakeCopies(state, CopyChanges{.fresh_times = true,
                                .unique_alarm_ids = true,
                                .alarm_id_width = client_robot::alarm_store::ColumnWidth{128}});
}
BENCHMARK(BM_MakeCopyFreshTimesUniqueIds);

}  // namespace
