// Load shapes and verdicts end to end: client_robot runs as a child process with -stages,
// -summary-json, -progress-format json and -expect against a scratch database of the
// sandbox MariaDB; the table, the JSON document and the exit status are compared.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <vector>

#include "support/cutting_proxy.h"
#include "support/refused_runs.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing {
namespace {

using Json = nlohmann::json;

// A template alarm of element `type`/`id` with number `seq`.
std::string StagedTemplate(int64_t seq, const std::string& type, const std::string& id) {
  return "INSERT INTO alarm (alarm_seq, alarm_id, ne_id, ne_type, alarm_title, event_time) "
         "VALUES (" +
         std::to_string(seq) + ", 'A-" + std::to_string(seq) + "', '" + id + "', '" + type +
         "', 'Link down', '2024-03-05 09:07:02');\n";
}

// The JSON document the run wrote, or null when there is none or it is not JSON.
Json ReadSummary(const std::string& path) {
  return Json::parse(ReadWhole(path), nullptr, /*allow_exceptions=*/false);
}

// The copies stored in `db` for an element from alarm_seq `above` up: count, lowest, highest.
std::vector<int64_t> StoredCopies(const ScratchDatabase& db, const std::string& id, int64_t above) {
  const std::string row = db.Sql(
      "SELECT COUNT(*), MIN(alarm_seq), MAX(alarm_seq) FROM alarm "
      "WHERE ne_id = '" +
      id + "' AND alarm_seq > " + std::to_string(above) + ";");
  std::vector<int64_t> figures;
  size_t at = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t tab = row.find_first_of("\t\n", at);
    figures.push_back(std::stoll(row.substr(at, tab - at)));
    at = tab + 1;
  }
  return figures;
}

// A ramp from 0 to 300 copies a second over 3 s, then 300 a second for 1 s, of two
// elements: the copies stored in each second follow the rate's integral (50, 150, 250,
// 300); the JSON summary, read back, agrees with the table; the progress records are
// JSON objects, one a line.
TEST(StagesTest, ARampIsStoredAsItsIntegralAndTheJsonSummaryAgreesWithTheTable) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql("ALTER TABLE alarm ADD COLUMN stored_at DATETIME(6) NOT NULL DEFAULT NOW(6);\n" +
         StagedTemplate(1, "SMF", "SZ_01") + StagedTemplate(2, "SMF", "SZ_01") +
         StagedTemplate(7, "AMF", "AZ_07"));
  auto robot = RobotWith(
      db, {"-element=SMF/SZ_01", "-element=AMF/AZ_07", "-workers=4", "-stages=3s:300,1s:300",
           "-progress=0.5", "-progress-format=json", "-summary-json=summary.json"});
  ASSERT_TRUE(robot->WaitEnd()) << "still running";
  ASSERT_EQ(robot->ExitCode(), 0) << robot->Err();

  // Each second from the first copy on: the ramp's 50, 150 and 250, then the hold's 300. A
  // correctness check of the shape with room for a busy machine, not a timing test.
  const auto seconds = Lines(db.Sql(
      "SELECT FLOOR(TIMESTAMPDIFF(MICROSECOND, (SELECT MIN(stored_at) FROM alarm WHERE "
      "alarm_seq > 7 OR (ne_id = 'SZ_01' AND alarm_seq > 2)), stored_at) / 1000000) AS s, "
      "COUNT(*) FROM alarm WHERE alarm_seq > 7 OR (ne_id = 'SZ_01' AND alarm_seq > 2) GROUP BY "
      "s ORDER BY s;"));
  const int64_t expected[] = {50, 150, 250, 300};
  ASSERT_GE(seconds.size(), 4u) << db.Sql("SELECT COUNT(*) FROM alarm;");
  for (size_t s = 0; s < 4; ++s) {
    const int64_t stored = std::stoll(seconds[s].substr(seconds[s].find('\t') + 1));
    EXPECT_NEAR(stored, expected[s], expected[s] / 5 + 10) << "second " << s;
  }

  const Json summary = ReadSummary(robot->dir() + "/summary.json");
  ASSERT_TRUE(summary.is_object()) << ReadWhole(robot->dir() + "/summary.json");
  EXPECT_FALSE(std::filesystem::exists(robot->dir() + "/summary.json.tmp"));
  EXPECT_EQ(summary["version"], 2);
  EXPECT_EQ(summary["ended_by"], "stages");
  EXPECT_EQ(summary["settings"]["workers"], 4);
  EXPECT_EQ(summary["settings"]["stages"].size(), 2u);
  EXPECT_EQ(summary["slots_due"], 750) << "the integral of the rate over 4 s";
  EXPECT_EQ(summary["attempted"].get<int64_t>() + summary["slots_let_go"].get<int64_t>(), 750);
  EXPECT_EQ(summary["failed"], 0);
  int64_t inserted = 0;
  for (const auto& [index, id, above] :
       {std::tuple{0, "SZ_01", int64_t{2}}, std::tuple{1, "AZ_07", int64_t{7}}}) {
    const Json& element = summary["elements"][index];
    const std::vector<int64_t> stored = StoredCopies(db, id, above);
    EXPECT_EQ(element["inserted"], stored[0]) << id;
    EXPECT_EQ(element["first_alarm_seq"], stored[1]) << id;
    EXPECT_EQ(element["last_alarm_seq"], stored[2]) << id;
    inserted += stored[0];
  }
  EXPECT_EQ(summary["inserted"], inserted);
  const Json& ramp = summary["stages"][0];
  EXPECT_DOUBLE_EQ(ramp["target_rate"].get<double>(), 150);
  EXPECT_EQ(ramp["inserted"].get<int64_t>() + ramp["let_go"].get<int64_t>(), 450);
  // The run lasts to the end of the stages, past its last slot: the hold is covered whole.
  EXPECT_EQ(summary["stages_complete"], true);
  const Json& hold = summary["stages"][1];
  EXPECT_DOUBLE_EQ(hold["covered_seconds"].get<double>(), 1);
  EXPECT_DOUBLE_EQ(hold["target_rate"].get<double>(), 300);
  // The run second by second: whole seconds but the last, adding up to the totals, each
  // second's slots those the ramp puts in it.
  const Json& series = summary["seconds"];
  ASSERT_GE(series.size(), 4u) << summary;
  int64_t series_inserted = 0, series_due = 0, series_let_go = 0, series_failed = 0;
  for (size_t s = 0; s < series.size(); ++s) {
    const Json& entry = series[s];
    EXPECT_DOUBLE_EQ(entry["start_seconds"].get<double>(), static_cast<double>(s)) << entry;
    if (s + 1 < series.size()) {
      EXPECT_DOUBLE_EQ(entry["length_seconds"].get<double>(), 1) << entry;
    }
    series_inserted += entry["inserted"].get<int64_t>();
    series_failed += entry["failed"].get<int64_t>();
    series_due += entry["slots_due"].get<int64_t>();
    series_let_go += entry["let_go"].get<int64_t>();
  }
  EXPECT_EQ(series[0]["slots_due"], 50);
  EXPECT_EQ(series[1]["slots_due"], 150);
  EXPECT_EQ(series[2]["slots_due"], 250);
  EXPECT_EQ(series[3]["slots_due"], 300);
  EXPECT_DOUBLE_EQ(series[1]["target_rate"].get<double>(), 150);
  EXPECT_EQ(series_inserted, summary["inserted"]);
  EXPECT_EQ(series_failed, summary["failed"]);
  EXPECT_EQ(series_due, summary["slots_due"]);
  EXPECT_EQ(series_let_go, summary["slots_let_go"]);
  EXPECT_TRUE(summary["copying_start_time"].is_string()) << summary;
  // The histograms' buckets hold every inserted copy.
  int64_t in_buckets = 0;
  for (const Json& bucket : summary["histograms"]["latency_from_schedule_seconds"]["buckets"]) {
    in_buckets += bucket[1].get<int64_t>();
  }
  EXPECT_EQ(in_buckets, summary["inserted"]);
  const Json& latency = summary["latency_from_schedule_seconds"];
  EXPECT_LE(latency["p99"].get<double>(), latency["max"].get<double>());
  EXPECT_GE(latency["mean"].get<double>(), summary["latency_seconds"]["mean"].get<double>());

  // The records, then the summary's text.
  const std::string err = robot->Err();
  int records = 0;
  for (const std::string& line : Lines(err)) {
    if (!line.starts_with("{")) continue;
    const Json record = Json::parse(line, nullptr, false);
    ASSERT_TRUE(record.is_object()) << line;
    EXPECT_TRUE(record.contains("latency_from_schedule_seconds")) << line;
    // A record from before the first copy (a slow start) has no schedule yet to name.
    const bool copying = record["inserted"].get<int64_t>() > 0 ||
                         record["failed"].get<int64_t>() > 0 ||
                         record["slots_let_go"].get<int64_t>() > 0;
    if (!copying && !record.contains("target_rate")) continue;
    ASSERT_TRUE(record.contains("target_rate")) << line;
    // The target is the mean over the interval, whole slots due over its length, as the
    // rate beside it is; not the rate asked for at its end.
    if (record["target_rate"].is_number()) {
      const double slots =
          record["target_rate"].get<double>() * record["interval_seconds"].get<double>();
      EXPECT_NEAR(slots, std::round(slots), 1e-6) << line;
    }
    ++records;
  }
  EXPECT_GE(records, 4) << err;
  // The settings as the document gives them: no rate, the stages as written.
  EXPECT_NE(err.find("; rate -; stages 3s:300,1s:300; count -; duration -\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("\n  ended by: the end of the last stage (-stages)\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("\n  stage 1: 3 s from 0 to 300/s: target 150.0/s, achieved "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("\n  breaking point: "), std::string::npos) << err;
}

// A trigger refuses every tenth copy: conditions on the failed copies decide the status,
// and without one the failures do (status 3).
TEST(StagesTest, ConditionsDecideTheStatusOfABoundedRun) {
  REQUIRE_SANDBOX();
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string line;  // in the summary
    bool passed;
  };
  const Case cases[] = {
      {{"-count=50", "-expect=failed=0"}, 6, "\n  expect failed=0: not held (5)\n", false},
      {{"-count=50", "-rate=500", "-expect=failed<=5,rate>=0.85"},
       0,
       "\n  expect failed<=5: held (5)\n  expect rate>=0.85: held (0.9",
       true},
      {{"-count=50", "-expect=p99<10s"}, 3, "\n  expect p99<10s: held (", true},
      {{"-stages=1s:100", "-expect=inserted>1000"},
       6,
       "\n  expect inserted>1000: not held (",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    ScratchDatabase db;
    db.Sql(StagedTemplate(5, "SMF", "SZ_01") +
           "DELIMITER //\n"
           "CREATE TRIGGER refuse_tenth BEFORE INSERT ON alarm FOR EACH ROW\n"
           "IF NEW.alarm_seq % 10 = 0 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; "
           "END IF//\n"
           "DELIMITER ;\n");
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("-summary-json=verdict.json");
    auto robot = RobotWith(db, arguments);
    ASSERT_TRUE(robot->WaitEnd()) << "still running";
    EXPECT_EQ(robot->ExitCode(), c.status) << robot->Err();
    EXPECT_NE(robot->Err().find(c.line), std::string::npos) << robot->Err();
    EXPECT_NE(robot->Err().find(c.passed ? "\n  verdict: passed\n" : "\n  verdict: failed, "),
              std::string::npos)
        << robot->Err();
    const Json summary = ReadSummary(robot->dir() + "/verdict.json");
    ASSERT_TRUE(summary.is_object());
    EXPECT_EQ(summary["expectations"]["passed"], c.passed);
    EXPECT_EQ(summary["inserted"], Count(db, "alarm_seq > 5"));
    EXPECT_EQ(summary["failed"], summary["attempted"].get<int64_t>() / 10);
  }
}

// Stopped by SIGTERM in the middle of a stage: the JSON document is written whole and
// names the signal; what it counts is what the table holds.
TEST(StagesTest, ASignalWritesTheJsonSummaryNamingIt) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(StagedTemplate(1, "SMF", "SZ_01"));
  auto robot =
      RobotWith(db, {"-stages=0s:200,1m:200", "-summary-json=stopped.json", "-expect=failed=0"});
  ASSERT_TRUE(WaitFor([&] { return robot->Ended() || Count(db, "alarm_seq > 1") > 100; }));
  ASSERT_FALSE(robot->Ended()) << robot->Err();
  ASSERT_EQ(kill(robot->pid(), SIGTERM), 0);
  ASSERT_TRUE(robot->WaitEnd());
  EXPECT_EQ(robot->Signal(), SIGTERM) << robot->Err();
  const Json summary = ReadSummary(robot->dir() + "/stopped.json");
  ASSERT_TRUE(summary.is_object()) << robot->Err();
  EXPECT_EQ(summary["ended_by"], "signal");
  EXPECT_EQ(summary["signal"], "SIGTERM");
  EXPECT_EQ(summary["exit_status"], 128 + SIGTERM) << "as a shell reports it";
  EXPECT_EQ(summary["inserted"], Count(db, "alarm_seq > 1"));
  EXPECT_EQ(summary["stages_complete"], false);
  EXPECT_EQ(summary["expectations"]["passed"], true);
  EXPECT_NE(robot->Err().find("\n  ended by: SIGTERM\n"), std::string::npos) << robot->Err();
}

TEST(StagesTest, BadStagesAndConditionsEndWithStatusTwoBeforeAnythingConnects) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  const RefusedRun cases[] = {
      {{"-stages", ""}, "invalid value \"\" for flag -stages: no stage"},
      {{"-stages=30s"},
       "invalid value \"30s\" for flag -stages: stage 1 (\"30s\"): not "
       "DURATION:RATE"},
      {{"-stages=1m:100,5m"},
       "invalid value \"1m:100,5m\" for flag -stages: stage 2 (\"5m\"): "
       "not DURATION:RATE"},
      {{"-stages=1m:-3"},
       "invalid value \"1m:-3\" for flag -stages: stage 1 (\"1m:-3\"): the "
       "rate \"-3\" is not a number from 0 to 1e9"},
      {{"-stages=10:100"},
       "invalid value \"10:100\" for flag -stages: stage 1 (\"10:100\"): "
       "missing unit in duration"},
      {{"-stages=1m:5,0s:50"},
       "invalid value \"1m:5,0s:50\" for flag -stages: the last stage "
       "is a step"},
      {{"-stages=200h:1"},
       "invalid value \"200h:1\" for flag -stages: the stages last longer "
       "than 168h"},
      {{"-expect=p99<50"},
       "invalid value \"p99<50\" for flag -expect: condition 1 (\"p99<50\"): "
       "p99 takes a duration with its unit"},
      {{"-expect=failed=0,speed>1"},
       "invalid value \"failed=0,speed>1\" for flag -expect: "
       "condition 2 (\"speed>1\"): unknown measure \"speed\""},
      {{"-expect", "failed"},
       "invalid value \"failed\" for flag -expect: condition 1 "
       "(\"failed\"): no operator"},
      {{"-count=5", "-expect=rate>=0.99"},
       "flag -expect: the condition \"rate>=0.99\" needs "
       "-rate or -stages"},
      {{"-progress-format=xml"},
       "invalid value \"xml\" for flag -progress-format: want text or "
       "json"},
      {{"-summary-json="}, "invalid value \"\" for flag -summary-json: empty path"},
      {{"-stages"}, "flag needs an argument: -stages"},
  };
  CuttingProxy proxy(Sandbox()->port, /*seed=*/1, /*cut_one_in=*/0);
  ASSERT_NE(proxy.port(), 0);
  ExpectRefused(db, proxy.port(), cases);
  // A JSON file that cannot be written is found out before any connection too.
  auto robot = RobotWith(db, {"-count=5", "-summary-json=no/such/dir/summary.json"},
                         {{"ROBOT_DB_PORT", std::to_string(proxy.port())}});
  ASSERT_TRUE(robot->WaitEnd());
  EXPECT_EQ(robot->ExitCode(), 2);
  EXPECT_TRUE(robot->Err().starts_with(
      "client_robot: -summary-json: cannot create no/such/dir/summary.json.tmp\n"))
      << robot->Err();
  EXPECT_EQ(proxy.Connections(), 0);
}

}  // namespace
}  // namespace client_robot::testing
