// The replay end to end: client_robot runs as a child process against a scratch
// database of the sandbox MariaDB; the table is inspected through the mariadb client.
// The record mapping's operations are also run in-process on both insert paths.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "alarm_store/alarm_insert.h"
#include "alarm_store/alarm_reads.h"
#include "mysql/database.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing {
namespace {

using namespace std::chrono_literals;

// The order here must match the VALUES list in AlarmRow position by position. The id column is
// left out so that the database assigns it.
constexpr const char* kColumns =
    "alarm_seq, alarm_id, ne_id, alarm_code, alarm_title, event_time, alarm_type, "
    "orig_severity, pv_flag, ne_name, ne_type, object_name, object_uid, object_type, "
    "location_info, province, alarm_status, specific_problem, specific_problem_id, add_info, "
    "clear_type, clear_time";

// A row of the element SMF/SZ_01 (or another element) whose texts differ by `tag`.
std::string AlarmRow(const std::string& seq, const std::string& tag,
                     const std::string& ne_type = "SMF", const std::string& ne_id = "SZ_01") {
  // The tag goes into the SQL unescaped, so it must hold no quote or backslash. Its length also
  // drives two values: "second" has six characters, giving alarm_code 16 and an event_time ending
  // in :06. The doubled escapes are resolved first by C++ and then by SQL, so the stored title is
  // Link down 'second' and the object name is port C:\second. Quotes, backslashes and non-ASCII
  // text thus have to survive the copy.
  return "INSERT INTO alarm (" + std::string(kColumns) + ") VALUES (" + seq + ", 'A-" + tag +
         "', '" + ne_id + "', 1" + std::to_string(tag.size()) + ", 'Link down \\'" + tag +
         "\\'', '2024-03-05 09:07:0" + std::to_string(tag.size() % 10) +
         "', 'comm', 'major', '1', " + "'Nœud Zürich " + tag + "', '" + ne_type +
         "', 'port C:\\\\" + tag + "', 'uid-" + tag +
         "', 'port', 'rack 3', 'GD', 1, 'loss of signal', 'SP-" + tag + "', '{\"k\":\"" + tag +
         "\"}', 2, '2024-03-05 09:07:02.120000');\n";
}

// Every column but id and alarm_seq of the row with `seq`, as the client prints it.
std::string Body(const ScratchDatabase& db, int64_t seq) {
  // Leaving out id and alarm_seq, the two values in which a copy differs from its template, lets
  // two rows be compared as plain strings.
  return db.Sql(
      "SELECT alarm_id, ne_id, alarm_code, alarm_title, event_time, alarm_type, "
      "orig_severity, pv_flag, ne_name, ne_type, object_name, object_uid, object_type, "
      "location_info, province, alarm_status, specific_problem, specific_problem_id, "
      "add_info, clear_type, clear_time FROM alarm WHERE alarm_seq = " +
      std::to_string(seq) + ";");
}

TEST(ReplayTest, CopiesCarryNextSequenceAndTheirTemplatesFields) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  // The rows go in out of sequence order, so ids and sequence numbers disagree and a replay
  // ordered by id would be noticed. The rows with 50 and 60 belong to other elements and must not
  // raise the starting number, which is 41 + 1 = 42.
  db.Sql(AlarmRow("41", "third") + AlarmRow("3", "first") + AlarmRow("17", "second") +
         AlarmRow("50", "other element", "SMF", "SZ_02") + AlarmRow("60", "other type", "AMF"));
  // Taken before the robot starts, so that each row with a larger id is known to have been added
  // by the replay.
  const int64_t template_max_id = std::stoll(db.Sql("SELECT MAX(id) FROM alarm;"));

  RobotProcess robot(EnvFor(db));
  ReplayUntil(robot, db, 42, 47);

  // Listed by ascending sequence number, the order in which the replay cycles: 42 copies 3, 43
  // copies 17, 44 copies 41, and 45 begins again with 3.
  const std::string templates[] = {Body(db, 3), Body(db, 17), Body(db, 41)};
  for (int64_t seq = 42; seq <= 47; ++seq) {
    EXPECT_EQ(Body(db, seq), templates[(seq - 42) % 3]) << "copy " << seq;
  }
  EXPECT_EQ(Count(db, "alarm_seq BETWEEN 42 AND 47 AND id <= " + std::to_string(template_max_id)),
            0);
  // The two foreign rows inserted above account for the 2; a copy of either would raise the count.
  EXPECT_EQ(Count(db, "ne_type <> 'SMF' OR ne_id <> 'SZ_01'"), 2) << "other elements copied";
  EXPECT_EQ(robot.Err(), "");
}

TEST(ReplayTest, OnlyTheFiveLowestNonNegativeSequencesAreTemplates) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  // Of these, -2 is excluded as negative and 11 is the sixth non-negative number, so the templates
  // are 1, 3, 5, 7 and 9. The 11 still counts as the latest number, which is why copies begin at
  // 12.
  for (const char* seq : {"9", "1", "-2", "5", "11", "3", "7"}) {
    db.Sql(AlarmRow(seq, std::string("t") + seq));
  }
  RobotProcess robot(EnvFor(db));
  // Ten copies make two full rounds of the five templates, so the wrap-around is covered too: 17
  // gives (17 - 12) % 5 = 0 and is expected to carry A-t1 again.
  ReplayUntil(robot, db, 12, 21);
  const std::string expected[] = {"A-t1", "A-t3", "A-t5", "A-t7", "A-t9"};
  for (int64_t seq = 12; seq <= 21; ++seq) {
    EXPECT_EQ(db.Sql("SELECT alarm_id FROM alarm WHERE alarm_seq = " + std::to_string(seq) + ";"),
              expected[(seq - 12) % 5] + "\n")
        << "copy " << seq;
  }
}

TEST(ReplayTest, NullColumnsAreCopiedAsNull) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql("INSERT INTO alarm (ne_type, ne_id, alarm_seq) VALUES ('SMF', 'SZ_01', 5);");
  RobotProcess robot(EnvFor(db));
  ReplayUntil(robot, db, 6, 8);
  EXPECT_EQ(Body(db, 6),
            "NULL\tSZ_01\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tSMF\t"
            "NULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\n");
  EXPECT_EQ(Body(db, 8), Body(db, 6));
  EXPECT_EQ(robot.Err(), "");
}

TEST(ReplayTest, NoMatchingRowEndsWithOneMessageAndNoInsert) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(AlarmRow("4", "elsewhere", "SMF", "SZ_02"));
  RobotProcess robot(EnvFor(db));
  ASSERT_TRUE(robot.WaitEnd()) << "still running";
  EXPECT_EQ(robot.ExitCode(), 1);
  const std::string err = robot.Err();
  // Counting line ends proves that the failure is reported once and not repeated by a further
  // layer.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
  EXPECT_TRUE(err.ends_with(": db error record not found\n")) << err;
  EXPECT_NE(err.find("[ERROR]"), std::string::npos) << err;
  // The condition "1" holds for every row, so this counts the whole table, and the foreign row
  // must still be alone in it.
  EXPECT_EQ(Count(db, "1"), 1);
  EXPECT_NE(robot.Out().find("record not found"), std::string::npos) << "no trace entry";
}

TEST(ReplayTest, OnlyNegativeSequencesReplayNothingSilently) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  // A latest row exists, with sequence -1, so this is not the "record not found" case. There is
  // merely no non-negative row to serve as a template, and the robot is expected to keep running
  // without output on standard error.
  db.Sql(AlarmRow("-5", "neg a") + AlarmRow("-1", "neg b"));
  RobotProcess robot(EnvFor(db));
  // Nothing is to happen here, so a short look suffices.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(robot.Stop()) << "ended: " << robot.Err();
  EXPECT_EQ(Count(db, "1"), 2);
  EXPECT_EQ(robot.Err(), "");
}

TEST(ReplayTest, RejectedInsertIsSilentAndItsNumberStaysUsed) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(AlarmRow("10", "only"));
  // The trigger body contains semicolons, at which the client would split the statement, so the
  // delimiter is changed around it. Only sequence 12 is refused; the inserts before and after it
  // go through.
  db.Sql(
      "DELIMITER //\n"
      "CREATE TRIGGER refuse_12 BEFORE INSERT ON alarm FOR EACH ROW\n"
      "IF NEW.alarm_seq = 12 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'copy 12 refused'; "
      "END IF//\n"
      "DELIMITER ;\n");
  RobotProcess robot(EnvFor(db));
  // The wait starts at 13 because 12 never arrives. With 10 as the template, 11 is stored, 12 is
  // refused and 13 follows, which shows that a failed insert uses up its number instead of being
  // retried.
  ReplayUntil(robot, db, 13, 15);
  EXPECT_EQ(Count(db, "alarm_seq = 11"), 1);
  EXPECT_EQ(Count(db, "alarm_seq = 12"), 0);
  EXPECT_EQ(robot.Err(), "");
  EXPECT_NE(robot.Out().find("copy 12 refused"), std::string::npos) << "failed insert not traced";
}

TEST(ReplayTest, MissingColumnFailsEveryInsertButNotTheReads) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  // The row has to go in before the column is dropped, since AlarmRow names province in its
  // INSERT.
  db.Sql(AlarmRow("10", "only") + "ALTER TABLE alarm DROP COLUMN province;");
  RobotProcess robot(EnvFor(db));
  // The failing inserts show in the trace; none is stored and nothing is logged.
  EXPECT_TRUE(WaitFor([&] { return robot.Out().find("Unknown column") != std::string::npos; }))
      << robot.Out().substr(0, 2000);
  EXPECT_TRUE(robot.Stop()) << robot.Err();
  EXPECT_EQ(Count(db, "1"), 1);
  EXPECT_EQ(robot.Err(), "");
}

TEST(ReplayTest, ExtraColumnsAreIgnoredAndKeepTheirDefaults) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  // The template gets values that differ from the column defaults. Without the UPDATE it would
  // hold the defaults itself, and a copied value could not be told from a defaulted one.
  db.Sql(
      "ALTER TABLE alarm ADD COLUMN note VARCHAR(16) NOT NULL DEFAULT 'dflt', "
      "ADD COLUMN weight INT DEFAULT 7;" +
      AlarmRow("20", "extra") + "UPDATE alarm SET note = 'template', weight = 1;");
  RobotProcess robot(EnvFor(db));
  ReplayUntil(robot, db, 21, 22);
  EXPECT_EQ(Body(db, 21), Body(db, 20));
  EXPECT_EQ(db.Sql("SELECT note, weight FROM alarm WHERE alarm_seq = 21;"), "dflt\t7\n");
}

TEST(ReplayTest, UnreadableTemplateEndsWithOpenMessage) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  // Once the column is text it can hold 'x1', which does not convert to the integer alarm code, so
  // the failure comes while reading the template and not while connecting.
  db.Sql(AlarmRow("10", "bad code") +
         "ALTER TABLE alarm MODIFY alarm_code VARCHAR(16); UPDATE alarm SET alarm_code = 'x1';");
  RobotProcess robot(EnvFor(db));
  ASSERT_TRUE(robot.WaitEnd());
  // Status 1 marks a failure of the replay itself; a start that fails on its settings or
  // connection ends with 2, as the next test checks.
  EXPECT_EQ(robot.ExitCode(), 1);
  const std::string err = robot.Err();
  EXPECT_NE(err.find("open mysql "), std::string::npos) << err;
  EXPECT_NE(err.find("alarm_code"), std::string::npos) << err;
  EXPECT_EQ(err.find(Sandbox()->password), std::string::npos) << "password shown";
  EXPECT_EQ(Count(db, "1"), 1);
}

TEST(ReplayTest, FailedStartEndsWithStatusTwoAndNoPassword) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string expected;  // in standard error
  };
  const Case cases[] = {
      {"wrong password", {{"ROBOT_DB_PASSWORD", "Wr0ng-Secret"}}, "Access denied"},
      {"closed port",
       {{"ROBOT_DB_PORT", std::to_string(ClosedPort())}, {"ROBOT_DB_PASSWORD", "Wr0ng-Secret"}},
       "dial"},
      {"bad port setting", {{"ROBOT_DB_PORT", "70000"}}, "ROBOT_DB_PORT"},
      // Refused before anything connects: the description would not carry them.
      {"question mark in the database name",
       {{"ROBOT_DB_NAME", db.name() + "?copy"}},
       "ROBOT_DB_NAME"},
      {"colon in the user name", {{"ROBOT_DB_USER", "ro:ot"}}, "ROBOT_DB_USER"},
  };
  for (const Case& c : cases) {
    auto env = c.env;
    // try_emplace leaves an existing entry alone, so the case that sets its own malformed database
    // name keeps it while the others get the scratch database.
    env.try_emplace("ROBOT_DB_NAME", db.name());
    RobotProcess robot(env);
    ASSERT_TRUE(robot.WaitEnd()) << c.name;
    EXPECT_EQ(robot.ExitCode(), 2) << c.name;
    const std::string err = robot.Err();
    EXPECT_NE(err.find(c.expected), std::string::npos) << c.name << ":\n" << err;
    // Only the cases that set a password get as far as opening the database, so only they must
    // show the open message. It names the user, root, which makes the checks for a leaked password
    // below meaningful.
    if (c.env.contains("ROBOT_DB_PASSWORD")) {
      EXPECT_NE(err.find("[ERROR]"), std::string::npos) << c.name << ":\n" << err;
      EXPECT_NE(err.find("open mysql root:"), std::string::npos) << c.name << ":\n" << err;
    }
    EXPECT_EQ(err.find("Wr0ng-Secret"), std::string::npos) << c.name << ": password shown";
    EXPECT_EQ(err.find(Sandbox()->password), std::string::npos) << c.name << ": password shown";
    EXPECT_EQ(robot.Out().find("Wr0ng-Secret"), std::string::npos) << c.name;
  }
  EXPECT_EQ(Count(db, "1"), 0);
}

// In-process: the record mapping's operations on both insert paths.
class AlarmStoreTest : public ::testing::TestWithParam<bool> {};

// The values are chosen to be awkward for statement building: a quote, a backslash, a question
// mark that could pass for a placeholder, non-ASCII text, an empty string and a negative number.
// Id is not set and must stay 0 until an insert succeeds.
Alarm SampleAlarm() {
  Alarm alarm;
  alarm.AlarmSeq = 77;
  alarm.AlarmId = "A-77";
  alarm.NeId = "SZ_01";
  alarm.AlarmCode = 9001;
  alarm.AlarmTitle = "O'Neil's \\ link";
  alarm.EventTime = "2024-03-05 09:07:02";
  alarm.AlarmType = "comm";
  alarm.OrigSeverity = "critical";
  alarm.PVFlag = "1";
  alarm.NeName = "Nœud Zürich 東";
  alarm.NeType = "SMF";
  alarm.ObjectName = "port?1";
  alarm.ObjectUID = "uid-77";
  alarm.ObjectType = "port";
  alarm.LocationInfo = "rack 3";
  alarm.Province = "GD";
  alarm.AlarmStatus = 1;
  alarm.SpecificProblem = "loss of signal";
  alarm.SpecificProblemID = "SP-7";
  alarm.AddInfo = "";
  alarm.ClearType = -2;
  // The nanoseconds are a whole number of microseconds, .123456, because the column keeps six
  // decimals. Finer digits would be lost in storage and the comparison after reading back would
  // fail.
  alarm.ClearTime = mysql::DateTime{.year = 2024,
                                    .month = 3,
                                    .day = 5,
                                    .hour = 9,
                                    .minute = 7,
                                    .second = 2,
                                    .nanosecond = 123'456'000};
  return alarm;
}

// Returns null after recording a test failure, because the fatal ASSERT macros cannot be used in a
// function that returns a value. Callers therefore have to check the result before using it. The
// flag selects how InsertAlarm learns the new key.
std::unique_ptr<mysql::Database> OpenScratch(const ScratchDatabase& scratch, bool returning) {
  auto opened = mysql::Database::Open(scratch.Description());
  if (!opened) {
    ADD_FAILURE() << opened.error().text();
    return nullptr;
  }
  (*opened)->SetKeyReturningInserts(returning);
  return std::move(*opened);
}

TEST_P(AlarmStoreTest, InsertStoresNewKeyAndReadsBackEqual) {
  REQUIRE_SANDBOX();
  ScratchDatabase scratch;
  // This earlier row takes the first id, so the key reported for the next insert has to be greater
  // than 1 and cannot pass by being a constant 1 or a row count.
  scratch.Sql(AlarmRow("1", "before"));
  auto db = OpenScratch(scratch, GetParam());
  ASSERT_NE(db, nullptr);

  Alarm alarm = SampleAlarm();
  ASSERT_TRUE(alarm_store::InsertAlarm(*db, alarm)) << "insert failed";
  EXPECT_EQ(alarm.Id, std::stoll(scratch.Sql("SELECT id FROM alarm WHERE alarm_seq = 77;")));
  EXPECT_GT(alarm.Id, 1);

  Alarm zero_time = SampleAlarm();
  zero_time.AlarmSeq = 78;
  // An empty DateTime must come back equal to itself, which checks the zero date in both
  // directions.
  zero_time.ClearTime = {};
  ASSERT_TRUE(alarm_store::InsertAlarm(*db, zero_time));
  EXPECT_EQ(zero_time.Id, alarm.Id + 1);

  auto latest = alarm_store::FindLatestAlarm(*db, {"SMF", "SZ_01"});
  ASSERT_TRUE(latest) << latest.error().text();
  // The whole record is compared, including the Id that InsertAlarm wrote into it.
  EXPECT_EQ(*latest, zero_time);
  auto all = alarm_store::FindAlarms(*db, {"SMF", "SZ_01"}, 0);
  ASSERT_TRUE(all) << all.error().text();
  ASSERT_EQ(all->size(), 3u);
  // The rows come back by ascending sequence number, 1, 77 and 78, so index 1 is the first sample.
  EXPECT_EQ((*all)[1], alarm);
}

TEST_P(AlarmStoreTest, FailedInsertLeavesKeyAndTableAlone) {
  REQUIRE_SANDBOX();
  ScratchDatabase scratch;
  scratch.Sql("ALTER TABLE alarm DROP COLUMN province;");
  auto db = OpenScratch(scratch, GetParam());
  ASSERT_NE(db, nullptr);
  Alarm alarm = SampleAlarm();
  auto inserted = alarm_store::InsertAlarm(*db, alarm);
  ASSERT_FALSE(inserted);
  // 1054 is the server's error number for an unknown column, here the dropped province.
  EXPECT_NE(inserted.error().text().find("Error 1054"), std::string::npos)
      << inserted.error().text();
  EXPECT_EQ(alarm.Id, 0);
  EXPECT_EQ(Count(scratch, "1"), 0);
  // The connection is usable again afterwards.
  scratch.Sql("ALTER TABLE alarm ADD COLUMN province VARCHAR(64);");
  // The same connection and the same record are used again, so a failed insert may leave neither
  // of them in a state that blocks a later one.
  EXPECT_TRUE(alarm_store::InsertAlarm(*db, alarm));
}

INSTANTIATE_TEST_SUITE_P(InsertPaths, AlarmStoreTest, ::testing::Values(true, false),
                         [](const auto& info) {
                           // The suffix becomes part of the test name, where GoogleTest accepts
                           // only letters, digits and underscores.
                           return info.param ? "Returning" : "LastInsertId";
                         });

TEST(AlarmQueryTest, LatestWithoutRowIsRecordNotFoundAndNullSequenceCountsAsZero) {
  REQUIRE_SANDBOX();
  ScratchDatabase scratch;
  auto db = OpenScratch(scratch, true);
  ASSERT_NE(db, nullptr);
  auto none = alarm_store::FindLatestAlarm(*db, {"SMF", "SZ_01"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), mysql::ErrorKind::kRecordNotFound);
  EXPECT_EQ(none.error().text(), "record not found");

  // NULL sorts last in descending order, so only a NULL-only element has a latest
  // alarm without a sequence number: the replay then starts at 1.
  scratch.Sql(
      "INSERT INTO alarm (ne_type, ne_id, alarm_seq) VALUES ('SMF', 'SZ_01', NULL), "
      "('SMF', 'SZ_01', NULL);");
  auto latest = alarm_store::FindLatestAlarm(*db, {"SMF", "SZ_01"});
  ASSERT_TRUE(latest) << latest.error().text();
  EXPECT_EQ(latest->AlarmSeq, 0);
  // Both rows tie on a NULL sequence, and the lower id is expected to win.
  EXPECT_EQ(latest->Id, std::stoll(scratch.Sql("SELECT MIN(id) FROM alarm;")));
  auto templates = alarm_store::FindAlarms(*db, {"SMF", "SZ_01"}, 0);
  ASSERT_TRUE(templates);
  // NULL becomes 0 only in the record that was read. The selection of templates works on the
  // stored NULL, so these rows do not qualify although 0 itself would.
  EXPECT_TRUE(templates->empty());
}

}  // namespace
}  // namespace client_robot::testing
