#pragma once
// Summary documents for the report's tests: a ramp past what the database keeps up with,
// in the document's second version, with failures, slots let go, a verdict not held and
// more elements than the report lists one by one.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

namespace client_robot::testing {

using ReportJson = nlohmann::ordered_json;

// An element name with every character that HTML gives a meaning to.
inline constexpr const char* kHostileName = "SMF/<script>alert(\"x\")</script>&'";

// A 30 s ramp from 0 to 3000 copies a second over 25 elements, kept up to 2000 a second;
// the first element is kHostileName.
inline ReportJson RampDocument() {
  ReportJson seconds = ReportJson::array();
  int64_t inserted_total = 0, failed_total = 0, let_go_total = 0, due_total = 0;
  for (int second = 0; second < 30; ++second) {
    const int64_t due = 100 * second + 50;
    const int64_t failed = second >= 10 && second < 13 ? 40 : 0;
    const int64_t inserted = (due > 2000 ? 2000 : due) - failed;
    const int64_t let_go = due - inserted - failed;
    const double lag = due > 2000 ? 0.05 * (second - 19) : 0.001;
    seconds.push_back(
        {{"start_seconds", second},
         {"length_seconds", 1},
         {"target_rate", static_cast<double>(due)},
         {"slots_due", due},
         {"inserted", inserted},
         {"failed", failed},
         {"let_go", let_go},
         {"in_doubt", 0},
         {"latency_from_schedule_seconds", {{"p50", lag}, {"p99", lag * 3}, {"max", lag * 5}}},
         {"latency_seconds", {{"p50", 0.001}, {"p99", 0.004}, {"max", 0.009}}}});
    inserted_total += inserted;
    failed_total += failed;
    let_go_total += let_go;
    due_total += due;
  }
  ReportJson elements = ReportJson::array();
  for (int element = 0; element < 25; ++element) {
    const std::string name = element == 0 ? kHostileName : "AMF/AZ_" + std::to_string(element);
    // Element 24 inserted most; the first 5 least, so that the summed rest holds the name.
    const int64_t inserted = 1000 + 10 * element;
    elements.push_back({{"name", name},
                        {"inserted", inserted},
                        {"failed", element == 3 ? 120 : 0},
                        {"first_alarm_seq", 100},
                        {"last_alarm_seq", 100 + inserted}});
  }
  const ReportJson latency = {{"count", inserted_total}, {"p50", 0.0012},  {"p90", 0.002},
                              {"p99", 0.0041},           {"p99_9", 0.008}, {"max", 0.0123},
                              {"mean", 0.0015}};
  return ReportJson{
      {"version", 2},
      {"program_version", "1.0.0"},
      {"start_time", "2027-01-04T18:00:00.000Z"},
      {"copying_start_time", "2027-01-04T18:00:00.250Z"},
      {"elapsed_seconds", 30.3},
      {"copying_seconds", 30.0},
      {"ended_by", "stages"},
      {"exit_status", 6},
      {"error", nullptr},
      {"signal", nullptr},
      {"settings",
       {{"elements", ReportJson::array({kHostileName, "AMF/AZ_1"})},
        {"workers", 8},
        {"templates", 5},
        {"prepare_once", false},
        {"pipeline", nullptr},
        {"rate", nullptr},
        {"stages", {{{"duration_seconds", 30.0}, {"rate", 3000.0}}}},
        {"count", nullptr},
        {"duration_seconds", nullptr},
        {"shard", "2/4"}}},
      {"attempted", inserted_total + failed_total},
      {"inserted", inserted_total},
      {"failed", failed_total},
      {"failures",
       {{{"kind", "server_error"},
         {"server_error", 1213},
         {"copies", failed_total},
         {"first_reason", "Error 1213 (40001): Deadlock <found> & \"retried\""}}}},
      {"in_doubt", nullptr},
      {"slots_let_go", let_go_total},
      {"slots_due", due_total},
      {"rate", static_cast<double>(inserted_total) / 30.0},
      {"latency_seconds", latency},
      {"schedule_delay_seconds", latency},
      {"latency_from_schedule_seconds", latency},
      {"elements", elements},
      {"stages",
       {{{"start_seconds", 0.0},
         {"duration_seconds", 30.0},
         {"from_rate", 0.0},
         {"to_rate", 3000.0},
         {"covered_seconds", 30.0},
         {"target_rate", 1500.0},
         {"achieved_rate", static_cast<double>(inserted_total) / 30.0},
         {"inserted", inserted_total},
         {"failed", failed_total},
         {"let_go", let_go_total},
         {"latency_from_schedule_seconds", latency}}}},
      {"stages_complete", true},
      {"seconds_checked", 30},
      {"seconds", seconds},
      {"highest_rate_kept_up",
       {{"target_rate", 1950.0}, {"start_seconds", 15}, {"length_seconds", 5}}},
      {"breaking_point",
       {{"second", 20},
        {"start_seconds", 20},
        {"target_rate", 2050.0},
        {"slots_due", 2050},
        {"inserted", 2000},
        {"let_go", 50}}},
      {"histograms", nullptr},
      {"expectations",
       {{"passed", false},
        {"conditions",
         {{{"condition", "failed=0"}, {"held", false}, {"observed", failed_total}},
          {{"condition", "p99<50ms"}, {"held", true}, {"observed", 0.0041}}}}}},
  };
}

// The same run as a first-version document: no series, no rate kept up, no shard.
inline ReportJson FirstVersionDocument() {
  ReportJson document = RampDocument();
  document["version"] = 1;
  for (const char* key : {"seconds", "highest_rate_kept_up", "histograms", "exit_status", "error",
                          "copying_start_time"}) {
    document.erase(key);
  }
  document["settings"].erase("shard");
  document["breaking_point"].erase("start_seconds");
  return document;
}

}  // namespace client_robot::testing
