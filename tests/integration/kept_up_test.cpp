// Where a ramp stops keeping up, end to end: a trigger makes every insert sleep, so that one
// connection's capacity is fixed by the server; the test measures it, then ramps one
// connection from 0 to three times it and compares the document's highest rate kept up.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing {
namespace {

using Json = nlohmann::json;

TEST(KeptUpTest, ARampPastOneConnectionsCapacityKeepsUpToAboutIt) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(
      "INSERT INTO alarm (alarm_seq, alarm_id, ne_id, ne_type, alarm_title, event_time) VALUES "
      "(1, 'A-1', 'SZ_01', 'SMF', 'Link down', '2024-03-05 09:07:02');\n"
      "CREATE TRIGGER slow_insert BEFORE INSERT ON alarm FOR EACH ROW SET @slept = SLEEP(0.01);\n");

  // One connection as fast as it goes: its capacity, copies a second.
  auto measured = RobotWith(db, {"-count=200", "-summary-json=capacity.json"});
  ASSERT_TRUE(measured->WaitEnd()) << "still running";
  ASSERT_EQ(measured->ExitCode(), 0) << measured->Err();
  const Json capacity_document = Json::parse(ReadWhole(measured->dir() + "/capacity.json"));
  const double capacity = capacity_document["rate"].get<double>();
  ASSERT_GT(capacity, 10) << capacity_document;
  ASSERT_LT(capacity, 110) << "the trigger's 10 ms sleep bounds one connection";

  // From 0 to three times it over 40 s: a gentle slope, so that a stretch of 5 s that
  // kept up has a mean target near the capacity.
  // A second ramp when the first did not come near it: a machine busy with other work for
  // seconds of the ramp holds the one connection back as a slower server would.
  const auto top = static_cast<int64_t>(3 * capacity);
  std::unique_ptr<RobotProcess> ramp;
  Json document;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    ramp = RobotWith(db, {"-stages=40s:" + std::to_string(top), "-summary-json=ramp.json"});
    ASSERT_TRUE(ramp->WaitEnd(std::chrono::minutes(2))) << "still running";
    document = Json::parse(ReadWhole(ramp->dir() + "/ramp.json"));
    const Json& kept = document["highest_rate_kept_up"];
    if (kept.is_object() &&
        std::abs(kept["target_rate"].get<double>() - capacity) <= 0.2 * capacity) {
      break;
    }
    std::printf("ramp %d: highest rate kept up %s against a capacity of %.1f/s\n", attempt,
                kept.dump().c_str(), capacity);
  }
  ASSERT_EQ(document["version"], 2);
  const Json& highest = document["highest_rate_kept_up"];
  ASSERT_TRUE(highest.is_object()) << document["seconds"];
  EXPECT_NEAR(highest["target_rate"].get<double>(), capacity, 0.2 * capacity)
      << "capacity " << capacity << ", " << document["seconds"];
  EXPECT_DOUBLE_EQ(highest["length_seconds"].get<double>(), 5);
  // It fell behind for good about where the slots due passed the capacity (at a third of
  // the ramp), not in a stall of its first seconds.
  const Json& point = document["breaking_point"];
  ASSERT_TRUE(point.is_object()) << document["seconds"];
  EXPECT_GE(point["start_seconds"].get<double>(), highest["start_seconds"].get<double>() + 5);
  EXPECT_NEAR(point["start_seconds"].get<double>(), 40.0 / 3, 6) << document["seconds"];
  EXPECT_NE(ramp->Err().find("\n  highest rate kept up: "), std::string::npos) << ramp->Err();
  EXPECT_NE(ramp->Err().find("\n  breaking point: second "), std::string::npos) << ramp->Err();
}

}  // namespace
}  // namespace client_robot::testing
