// A template's NULL columns are NULL in every copy, through the real program against the
// sandbox MariaDB: plain and with the replay options, on plain and encrypted connections,
// under MariaDB's default sql_mode and under MySQL 8.0's (zero dates refused), which the
// sandbox sets for one account of its own. Empty text and a stored zero date stay values.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing::null_copies {
namespace {

constexpr const char* kBody =
    "alarm_id, ne_id, alarm_code, alarm_title, event_time, alarm_type, orig_severity, pv_flag, "
    "ne_name, ne_type, object_name, object_uid, object_type, location_info, province, "
    "alarm_status, specific_problem, specific_problem_id, add_info, clear_type, clear_time";

// An active alarm: NULL text (alarm_type, location_info), integer (alarm_status) and
// date-time (clear_time), and an empty text (object_type).
constexpr const char* kActive =
    "(1, 'A-1', 'SZ_01', 101, 'Link down', '2024-03-05 09:07:01', NULL, 'major', '1', "
    "'node 1', 'SMF', 'port 1', 'uid-1', '', NULL, 'GD', NULL, 'loss', 'SP-1', '{}', 1, NULL)";
// A cleared alarm with other NULLs: an integer, the event time, a text and the clear type.
constexpr const char* kCleared =
    "(2, 'A-2', 'SZ_01', NULL, 'Link up', NULL, 'comm', 'minor', '2', 'node 2', 'SMF', "
    "'port 2', 'uid-2', 'port', 'rack 2', 'GD', 2, 'loss', 'SP-2', NULL, NULL, "
    "'2024-03-05 09:08:02.250000')";
// A stored zero date and empty texts: values, copied as they are where the server takes
// them (not under MySQL 8.0's defaults, which refuse the zero date itself).
constexpr const char* kZeroDate =
    "(3, 'A-3', 'SZ_01', 103, '', '2024-03-05 09:07:03', '', 'major', '3', 'node 3', 'SMF', "
    "'port 3', 'uid-3', 'port', '', NULL, 0, '', 'SP-3', '{}', 0, '0000-00-00 00:00:00')";

// The server's default sql_mode that the copies are made under.
struct Mode {
  const char* name;
  bool mysql8;  // as the MySQL 8.0 account; otherwise as the sandbox's own user
};

// The run's options (none: the plain replay, stopped once its copies are in).
struct Options {
  const char* name;
  std::vector<std::string> arguments;
  int64_t count;
  bool tls;
};

std::string Templates(bool with_zero_date) {
  std::string sql = "INSERT INTO alarm (alarm_seq, " + std::string(kBody) + ") VALUES " + kActive +
                    ", " + kCleared;
  if (with_zero_date) sql += std::string(", ") + kZeroDate;
  return sql + ";\n";
}

// The sandbox's session sql_mode for `user` (the sandbox's own user when empty).
std::string SessionMode(const std::string& user) {
  return AdminSql("SELECT @@SESSION.sql_mode;", "", true, user);
}

// Every copy from `first_seq` on equals its template (by alarm_seq in turn) column for
// column, NULLs included (the client prints NULL as NULL and empty text as nothing), and
// so does a comparison by the server's own NULL-safe equality.
void ExpectCopiesEqualTemplates(const ScratchDatabase& db, int64_t templates, int64_t first_seq,
                                int64_t copies) {
  std::vector<std::string> bodies;
  for (int64_t seq = 1; seq <= templates; ++seq) {
    bodies.push_back(db.Sql("SELECT " + std::string(kBody) +
                            " FROM alarm WHERE alarm_seq = " + std::to_string(seq) + ";"));
  }
  ASSERT_NE(bodies[0].find("NULL"), std::string::npos) << "a template without NULL";
  const std::vector<std::string> rows =
      Lines(db.Sql("SELECT alarm_seq, " + std::string(kBody) + " FROM alarm WHERE alarm_seq >= " +
                   std::to_string(first_seq) + " ORDER BY alarm_seq;"));
  EXPECT_EQ(static_cast<int64_t>(rows.size()), copies);
  int shown = 0;
  for (const std::string& row : rows) {
    const size_t tab = row.find('\t');
    const int64_t seq = std::stoll(row.substr(0, tab));
    const std::string& body = bodies[static_cast<size_t>((seq - first_seq) % templates)];
    if (row.substr(tab + 1) + "\n" != body && shown++ < 5) {
      ADD_FAILURE() << "copy " << seq << ":\n" << row.substr(tab + 1) << "\ntemplate:\n" << body;
    }
  }
  std::string differs;
  for (const std::string& column : Lines(db.Sql(
           "SELECT column_name FROM information_schema.columns WHERE table_schema = DATABASE() "
           "AND table_name = 'alarm' AND column_name NOT IN ('id', 'alarm_seq');"))) {
    differs += (differs.empty() ? "" : " OR ") + std::string("NOT (c.") + column + " <=> t." +
               column + ")";
  }
  EXPECT_EQ(
      db.Sql("SELECT COUNT(*) FROM alarm c JOIN alarm t ON t.alarm_seq = 1 + (c.alarm_seq - " +
             std::to_string(first_seq) + ") % " + std::to_string(templates) +
             " WHERE c.alarm_seq >= " + std::to_string(first_seq) + " AND (" + differs + ");"),
      "0\n");
}

TEST(NullCopiesTest, EveryCopyEqualsItsTemplateNullsIncluded) {
  REQUIRE_SANDBOX();
  if (Sandbox()->mysql8_user.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "the sandbox has no MySQL 8.0 account";
    GTEST_SKIP() << "the sandbox has no MySQL 8.0 account (start it again)";
  }
  // The account's sessions really run under MySQL 8.0's defaults, the others not.
  EXPECT_EQ(SessionMode(Sandbox()->mysql8_user),
            "ONLY_FULL_GROUP_BY,STRICT_TRANS_TABLES,NO_ZERO_IN_DATE,NO_ZERO_DATE,"
            "ERROR_FOR_DIVISION_BY_ZERO,NO_ENGINE_SUBSTITUTION\n");
  EXPECT_EQ(SessionMode("").find("NO_ZERO_DATE"), std::string::npos);

  const Mode modes[] = {{"MariaDB's default sql_mode", false}, {"MySQL 8.0's default", true}};
  const Options runs[] = {
      {"plain replay", {}, 12, false},
      {"-count", {"-count=60"}, 60, false},
      {"-workers", {"-workers=4", "-count=200"}, 200, false},
      {"-prepare-once", {"-prepare-once", "-count=60"}, 60, false},
      {"-pipeline", {"-pipeline=8", "-count=200"}, 200, false},
      {"-pipeline -workers over TLS", {"-pipeline=4", "-workers=2", "-count=100"}, 100, true},
  };
  for (const Mode& mode : modes) {
    for (const Options& run : runs) {
      SCOPED_TRACE(std::string(mode.name) + ", " + run.name);
      ScratchDatabase db;
      const int64_t templates = mode.mysql8 ? 2 : 3;
      db.Sql(Templates(!mode.mysql8));
      std::map<std::string, std::string> env = EnvFor(db);
      if (mode.mysql8) env["ROBOT_DB_USER"] = Sandbox()->mysql8_user;
      if (run.tls) {
        env["ROBOT_DB_SSL_MODE"] = "VERIFY_IDENTITY";
        env["ROBOT_DB_SSL_CA"] = Sandbox()->tls_ca;
      }
      const int64_t first_seq = templates + 1;
      if (run.arguments.empty()) {
        RobotProcess robot(env);
        ReplayUntil(robot, db, first_seq, first_seq + run.count - 1);
        // Stopped from outside: copies made after the last one waited for count too.
        db.Sql("DELETE FROM alarm WHERE alarm_seq >= " + std::to_string(first_seq + run.count) +
               ";");
      } else {
        std::vector<std::string> command = run.arguments;
        command.insert(command.begin(), CLIENT_ROBOT_BINARY);
        RobotProcess robot(env, RobotProcess::Streams::kSeparate, "", command);
        ASSERT_TRUE(robot.WaitEnd()) << "still running";
        EXPECT_EQ(robot.ExitCode(), 0) << robot.Err().substr(0, 2000);
      }
      ExpectCopiesEqualTemplates(db, templates, first_seq, run.count);
    }
  }
}

// A copy that fails shows its values in the trace: NULL for a NULL, '' for empty text.
TEST(NullCopiesTest, TraceShowsNullForNullValues) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql("INSERT INTO alarm (alarm_seq, " + std::string(kBody) + ") VALUES " + kActive +
         ";\nALTER TABLE alarm ADD UNIQUE KEY (alarm_id);\n");
  auto robot = RobotWith(db, {"-count=1"});
  ASSERT_TRUE(robot->WaitEnd()) << "still running";
  EXPECT_EQ(Count(db, "alarm_seq > 1"), 0);
  EXPECT_NE(robot->Out().find("VALUES (2,'A-1','SZ_01',101,'Link down','2024-03-05 09:07:01',NULL,"
                              "'major','1','node 1','SMF','port 1','uid-1','',NULL,'GD',NULL,"
                              "'loss','SP-1','{}',1,NULL)"),
            std::string::npos)
      << robot->Out();
}

}  // namespace
}  // namespace client_robot::testing::null_copies
