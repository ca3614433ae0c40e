// Rendering the alarm insert with its 22 values, as a slow or failed insert's trace
// entry does.
#include <benchmark/benchmark.h>

#include "alarm_insert_values.h"
#include "alarm_store/alarm_statements.h"
#include "mysql/sql_trace.h"

namespace {

void BM_RenderAlarmInsert(benchmark::State& state) {
  const auto values = client_robot::bench::AlarmInsertValues(1'048'577);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        client_robot::mysql::RenderTraceSql(client_robot::alarm_store::InsertSql(true), values));
  }
}
BENCHMARK(BM_RenderAlarmInsert);

}  // namespace
