// Rendering the alarm insert with its 22 values, as a slow or failed insert's trace
// entry does.
#include <benchmark/benchmark.h>

#include <array>
#include <string_view>

#include "database/sql_trace.h"

namespace {

using client_robot::db::DateTime;
using client_robot::db::Param;
using namespace std::string_view_literals;

constexpr std::string_view kAlarmInsert =
    "INSERT INTO `alarm` "
    "(`alarm_seq`,`alarm_id`,`ne_id`,`alarm_code`,`alarm_title`,`event_time`,`alarm_type`,"
    "`orig_severity`,`pv_flag`,`ne_name`,`ne_type`,`object_name`,`object_uid`,`object_type`,"
    "`location_info`,`province`,`alarm_status`,`specific_problem`,`specific_problem_id`,"
    "`add_info`,`clear_type`,`clear_time`) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";

void BM_RenderAlarmInsert(benchmark::State& state) {
  const std::array<Param, 22> values = {
      int64_t{1'048'577},
      "SMF-SZ_01-20240305-000123"sv,
      "SZ_01"sv,
      int64_t{300'201},
      "N2 interface link down"sv,
      "2024-03-05 09:07:02"sv,
      "communication"sv,
      "major"sv,
      "1"sv,
      "SMF Shenzhen 01"sv,
      "SMF"sv,
      "N2 link to AMF-SZ-03"sv,
      "5f0e9c1a-7d44-4c55-9a0b-3b7f1e6d2c11"sv,
      "link"sv,
      "rack 3, shelf 2, slot 7, port 1; peer's address 10.20.30.40:38412"sv,
      "Guangdong"sv,
      int64_t{1},
      "SCTP association lost"sv,
      "SP-10042"sv,
      "retries=3; last cause='peer reset'"sv,
      int64_t{0},
      DateTime{2024, 3, 5, 9, 7, 2, 120'000'000},
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(client_robot::db::RenderTraceSql(kAlarmInsert, values));
  }
}
BENCHMARK(BM_RenderAlarmInsert);

}  // namespace
