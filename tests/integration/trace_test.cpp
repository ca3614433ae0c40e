// The statement trace end to end: client_robot runs as a child process against a
// scratch database of the sandbox MariaDB, and its standard output is compared with
// the entries it must (and must not) write. Two insert failures that a real server
// will not produce on demand (no transaction, a refused commit) run in-process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "alarm_store/alarm_insert.h"
#include "alarm_store/alarm_reads.h"
#include "alarm_store/alarm_statements.h"
#include "mysql/database.h"
#include "mysql/protocol/packet_codec.h"
#include "support/fake_mysql_server.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing {
namespace {

// The application's sources whose calls the entries name: the lifecycle opens the
// database, the replay generator reads and inserts.
constexpr const char* kApplicationFiles[] = {"src/client_robot.cpp", "src/replay/replay.cpp"};

// "<file>:<line>" of the single line of the application's sources that contains `call`.
std::string CallSite(const std::string& call) {
  std::vector<std::string> found;
  for (const char* file : kApplicationFiles) {
    std::ifstream in(std::string(CLIENT_ROBOT_SOURCE_DIR) + "/" + file);
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
      if (line.find(call) != std::string::npos) {
        found.push_back(std::string(file) + ":" + std::to_string(number));
      }
    }
  }
  EXPECT_EQ(found.size(), 1u) << call << " in the application's sources";
  return found.empty() ? "?" : found[0];
}

const std::regex kStamp(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2})");
const std::regex kElapsed(R"(\[\d+\.\d{3}ms\])");

// The output with every date and time stamp written as <stamp> and every elapsed
// time as [<t>ms], so that it can be compared whole.
std::string Normalized(const std::string& out) {
  return std::regex_replace(std::regex_replace(out, kStamp, "<stamp>"), kElapsed, "[<t>ms]");
}

// The entries of the trace: the text after each "\r\n" up to the next one.
std::vector<std::string> Entries(const std::string& out) {
  std::vector<std::string> entries;
  for (size_t at = out.find("\r\n"); at != std::string::npos;) {
    const size_t next = out.find("\r\n", at + 2);
    entries.push_back(out.substr(at + 2, next == std::string::npos ? next : next - at - 2));
    at = next;
  }
  return entries;
}

// The elapsed milliseconds shown in an entry, or -1.
double ElapsedMs(const std::string& entry) {
  std::smatch match;
  const std::regex shown(R"(\[(\d+\.\d{3})ms\])");
  return std::regex_search(entry, match, shown) ? std::stod(match[1].str()) : -1;
}

constexpr std::string_view kErrorHead = "\33[31;1m";
constexpr std::string_view kSlowHead = "\33[32m";

// Whether `entry` opens with `head` after its date and time.
bool Opens(const std::string& entry, std::string_view head) {
  constexpr size_t kStampSize = sizeof "2024/03/05 09:07:02 " - 1;
  return entry.size() > kStampSize && std::string_view(entry).substr(kStampSize).starts_with(head);
}

// `out` without its slow-query entries but the last: a loaded machine can slow any query
// past the threshold, and the entry then says so before the next one.
std::string WithoutSlowEntries(const std::string& out) {
  std::string kept = out.substr(0, out.find("\r\n"));
  const std::vector<std::string> entries = Entries(out);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i + 1 == entries.size() || !Opens(entries[i], kSlowHead)) kept += "\r\n" + entries[i];
  }
  return kept;
}

std::string ErrorEntry(const std::string& site, const std::string& error, int64_t rows,
                       const std::string& sql) {
  return "<stamp> \33[31;1m" + site + " \33[35;1m" + error +
         "\n\33[0m\33[33m[<t>ms] \33[34;1m[rows:" + std::to_string(rows) + "]\33[0m " + sql + "\n";
}

std::string SlowEntry(const std::string& site, int64_t rows, const std::string& sql) {
  return "<stamp> \33[32m" + site +
         " \33[33mSLOW SQL >= 200ms\n\33[0m\33[31;1m[<t>ms] \33[33m[rows:" + std::to_string(rows) +
         "]\33[35m " + sql + "\33[0m\n";
}

// A template of the element SMF/SZ_01 with sequence number `seq`; an apostrophe, a
// "?" inside a text and a fraction of a second show how values are rendered.
std::string TemplateRow(int64_t seq) {
  return "INSERT INTO alarm (alarm_seq, alarm_id, ne_id, alarm_code, alarm_title, event_time, "
         "alarm_type, orig_severity, pv_flag, ne_name, ne_type, object_name, object_uid, "
         "object_type, location_info, province, alarm_status, specific_problem, "
         "specific_problem_id, add_info, clear_type, clear_time) VALUES (" +
         std::to_string(seq) +
         ", 'A-1', 'SZ_01', 7, 'O\\'Neil link', '2024-03-05 09:07:02', 'comm', 'major', '1', "
         "'ne-1', 'SMF', 'port?1', 'uid-1', 'port', 'rack 3', 'GD', 1, 'loss of signal', 'SP-1', "
         "'', 2, '2024-03-05 09:07:02.120000');\n";
}

// The alarm insert of the copy of TemplateRow with sequence number `seq`, as the trace
// shows it, with the key-returning clause when the sandbox server takes it.
std::string RenderedInsert(int64_t seq) {
  const bool returning = mysql::SupportsKeyReturningInserts(AdminSql("SELECT VERSION();"));
  return "INSERT INTO `alarm` (`alarm_seq`,`alarm_id`,`ne_id`,`alarm_code`,`alarm_title`,"
         "`event_time`,`alarm_type`,`orig_severity`,`pv_flag`,`ne_name`,`ne_type`,`object_name`,"
         "`object_uid`,`object_type`,`location_info`,`province`,`alarm_status`,"
         "`specific_problem`,`specific_problem_id`,`add_info`,`clear_type`,`clear_time`) "
         "VALUES (" +
         std::to_string(seq) +
         ",'A-1','SZ_01',7,'O\\'Neil link','2024-03-05 09:07:02','comm','major','1','ne-1','SMF',"
         "'port?1','uid-1','port','rack 3','GD',1,'loss of signal','SP-1','',2,"
         "'2024-03-05 09:07:02.12')" +
         (returning ? " RETURNING `id`" : "");
}

// A BEFORE INSERT trigger that runs `action` for the copy with sequence number `seq`.
std::string TriggerFor(int64_t seq, const std::string& action) {
  return "DELIMITER //\n"
         "CREATE TRIGGER for_one_copy BEFORE INSERT ON alarm FOR EACH ROW\n"
         "IF NEW.alarm_seq = " +
         std::to_string(seq) + " THEN " + action +
         "; END IF//\n"
         "DELIMITER ;\n";
}

TEST(TraceTest, LatestQueryWithoutRowIsTracedBeforeTheLogLine) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(
      "INSERT INTO alarm (ne_type, ne_id, alarm_seq) VALUES ('SMF', 'SZ_02', 3), "
      "('AMF', 'SZ_01', 4);");
  RobotProcess robot(EnvFor(db), RobotProcess::Streams::kMerged);
  ASSERT_TRUE(robot.WaitEnd()) << "still running";

  const std::string out = WithoutSlowEntries(robot.Out());
  const std::string entry =
      "\r\n" + ErrorEntry(CallSite("alarm_store::FindLatestAlarm("), "record not found", 0,
                          "SELECT * FROM `alarm` WHERE ne_type = 'SMF' and ne_id = 'SZ_01' "
                          "ORDER BY alarm_seq desc,`alarm`.`id` LIMIT 1");
  const std::string normalized = Normalized(out);
  // The template query found nothing, which is no entry; the latest query's entry
  // comes first, then the diagnostic log's line about the same failure.
  ASSERT_TRUE(normalized.starts_with(entry)) << normalized;
  const std::string rest = normalized.substr(entry.size());
  EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << rest;
  EXPECT_TRUE(rest.ends_with(": db error record not found\n")) << rest;
  EXPECT_EQ(rest.find('\r'), std::string::npos) << rest;
  EXPECT_EQ(Entries(out).size(), 1u);
}

// The parameter: -pipeline 4, the insert's copies in flight; the entries are the same, timed
// from the write that sent the copy, and name the line that makes the pipelined inserts.
class PipelinedTraceTest : public ::testing::TestWithParam<bool> {
 protected:
  std::vector<std::string> Command() const {
    if (!GetParam()) return {};
    return {CLIENT_ROBOT_BINARY, "-pipeline", "4"};
  }
  std::string InsertSite() const {
    return CallSite(GetParam() ? "inserts_site = std::source_location::current()"
                               : "alarm_store::InsertAlarm(");
  }
};

INSTANTIATE_TEST_SUITE_P(Inserts, PipelinedTraceTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "Pipelined" : "OneAtATime";
                         });

TEST_P(PipelinedTraceTest, RejectedInsertIsOneErrorEntryWithTheServerError) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(TemplateRow(10));
  db.Sql(TriggerFor(12, "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'copy 12 refused'"));
  RobotProcess robot(EnvFor(db), RobotProcess::Streams::kSeparate, "", Command());
  ReplayUntil(robot, db, 13, 15);

  const std::string out = robot.Out();
  std::vector<std::string> errors;
  for (const std::string& entry : Entries(out)) {
    // A loaded machine may add a slow entry; no other kind may appear.
    ASSERT_TRUE(Opens(entry, kErrorHead) || Opens(entry, kSlowHead)) << entry;
    if (Opens(entry, kErrorHead)) errors.push_back(Normalized(entry));
  }
  ASSERT_EQ(errors.size(), 1u) << out;
  EXPECT_EQ(errors[0], ErrorEntry(InsertSite(), "Error 1644 (45000): copy 12 refused", 0,
                                  RenderedInsert(12)));
  EXPECT_EQ(Count(db, "alarm_seq = 12"), 0);
  EXPECT_EQ(robot.Err(), "");
}

// With copies in flight, those sent behind the slow one wait for it and are slow too, each
// an entry of its own.
TEST_P(PipelinedTraceTest, SlowInsertIsOneSlowEntryWithItsRows) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(TemplateRow(10));
  // The server pauses inside this one insert; the test itself does not wait for time.
  db.Sql(TriggerFor(12, "SET @pause = SLEEP(0.3)"));
  RobotProcess robot(EnvFor(db), RobotProcess::Streams::kSeparate, "", Command());
  ReplayUntil(robot, db, 11, 14);

  const std::string out = robot.Out();
  const std::string values_12 = "VALUES (12,";
  std::vector<std::string> for_12;
  for (const std::string& entry : Entries(out)) {
    EXPECT_TRUE(Opens(entry, kSlowHead)) << entry;
    if (entry.find(values_12) != std::string::npos) for_12.push_back(entry);
  }
  ASSERT_EQ(for_12.size(), 1u) << out;
  EXPECT_EQ(Normalized(for_12[0]), SlowEntry(InsertSite(), 1, RenderedInsert(12)));
  // The server's own timer may end its pause a little before 300 ms on this clock; what the
  // entry must show is a time at or over the slow threshold it reports.
  EXPECT_GE(ElapsedMs(for_12[0]), 200.0) << for_12[0];
  EXPECT_EQ(Count(db, "alarm_seq = 12"), 1);
  EXPECT_EQ(robot.Err(), "");
}

TEST(TraceTest, HealthyReplayWritesNothingToStandardOutput) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(TemplateRow(10) + TemplateRow(20) + TemplateRow(30) + TemplateRow(40));
  RobotProcess robot(EnvFor(db));
  ReplayUntil(robot, db, 41, 440);
  EXPECT_EQ(robot.Out(), "");
  EXPECT_EQ(robot.Err(), "");
}

TEST(TraceTest, FailedOpenIsAnErrorMessageNamingTheOpeningCall) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string error_start;
  };
  const Case cases[] = {
      {"closed port", {{"ROBOT_DB_PORT", std::to_string(ClosedPort())}}, "dial tcp 127.0.0.1:"},
      {"wrong password", {{"ROBOT_DB_PASSWORD", "Wr0ng-Secret"}}, "Error 1045 (28000): "},
  };
  for (const Case& c : cases) {
    auto env = c.env;
    env["ROBOT_DB_NAME"] = db.name();
    RobotProcess robot(env);
    ASSERT_TRUE(robot.WaitEnd()) << c.name;
    EXPECT_EQ(robot.ExitCode(), 2) << c.name;

    // The error's text is also the last line of standard error.
    std::string err = robot.Err();
    ASSERT_TRUE(err.ends_with("\n")) << c.name << ":\n" << err;
    err.pop_back();
    const std::string error = err.substr(err.rfind('\n') + 1);
    EXPECT_TRUE(error.starts_with(c.error_start)) << c.name << ": " << error;

    EXPECT_EQ(Normalized(robot.Out()),
              "\r\n<stamp> \33[35m" + CallSite("mysql::Database::Open(") +
                  "\n\33[0m\33[31m[error] \33[0mfailed to initialize database, got error " + error +
                  "\n")
        << c.name;
    EXPECT_EQ(robot.Out().find("Wr0ng-Secret"), std::string::npos) << c.name;
  }
}

// A login of the sandbox allowed only into one scratch database; dropped when destroyed.
class ScratchUser {
 public:
  explicit ScratchUser(const ScratchDatabase& db)
      : name_("trace_user_" + std::to_string(getpid())), description_(db.Description()) {
    AdminSql("DROP USER IF EXISTS '" + name_ + "'@'%'; CREATE USER '" + name_ +
             "'@'%' IDENTIFIED BY '" + kPassword + "'; GRANT ALL ON `" + db.name() + "`.* TO '" +
             name_ + "'@'%';");
    description_.replace(0, description_.find("@tcp("), name_ + ":" + kPassword);
  }
  ~ScratchUser() { Drop(); }
  ScratchUser(const ScratchUser&) = delete;
  ScratchUser& operator=(const ScratchUser&) = delete;

  const std::string& Description() const { return description_; }

  // Removes the login and ends its open sessions.
  void Drop() {
    AdminSql("DROP USER IF EXISTS '" + name_ + "'@'%';");
    std::istringstream ids(
        AdminSql("SELECT id FROM information_schema.processlist WHERE user = '" + name_ + "';"));
    for (std::string id; std::getline(ids, id);) {
      if (!id.empty()) AdminSql("KILL " + id + ";");
    }
  }

 private:
  static constexpr const char* kPassword = "Trace-pw-7";
  std::string name_;
  std::string description_;
};

TEST(TraceTest, InsertWhoseTransactionCannotBeginWritesNothing) {
  REQUIRE_SANDBOX();
  ScratchDatabase scratch;
  ScratchUser user(scratch);
  auto opened = mysql::Database::Open(user.Description());
  ASSERT_TRUE(opened) << opened.error().text();
  mysql::Database& db = **opened;

  // The trace reaches the capture: the latest query on the empty table is one entry.
  ::testing::internal::CaptureStdout();
  ASSERT_FALSE(alarm_store::FindLatestAlarm(db, {"SMF", "SZ_01"}));
  const std::string control = ::testing::internal::GetCapturedStdout();
  ASSERT_EQ(Entries(control).size(), 1u) << control;

  // The pooled session is cut and no new one can log in, so no transaction begins.
  user.Drop();
  Alarm alarm;
  alarm.AlarmSeq = 1;
  alarm.NeType = "SMF";
  alarm.NeId = "SZ_01";
  ::testing::internal::CaptureStdout();
  EXPECT_FALSE(alarm_store::InsertAlarm(db, alarm));
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(Count(scratch, "1"), 0);
}

// A column definition (Protocol::ColumnDefinition41) of a text column.
std::string TextColumn(std::string_view name) {
  std::string p;
  for (std::string_view part : {std::string_view("def"), std::string_view(""), std::string_view(""),
                                std::string_view(""), name, std::string_view("")}) {
    mysql::AppendLengthEncodedString(p, part);
  }
  mysql::AppendLengthEncodedInt(p, 0x0C);
  mysql::AppendInt2(p, 45);
  mysql::AppendInt4(p, 255);
  mysql::AppendInt1(p, 0xFD);
  mysql::AppendInt2(p, 0);
  mysql::AppendInt1(p, 0);
  mysql::AppendInt2(p, 0);
  return p;
}

// A real server does not refuse a COMMIT on demand; this one accepts the insert and
// then refuses its commit.
void ServeInsertWithFailingCommit(FakeSession& s) {
  if (!s.ServeLogin("pw")) return;
  if (!s.ExpectCommand(0x03, "SELECT VERSION()")) return;
  s.Send("\x01", 1);
  s.Send(TextColumn("VERSION()"), 2);
  s.SendEof(3);
  s.Send(
      "\x0B"
      "10.4.8-fake",
      4);
  s.SendEof(5);
  if (!s.ExpectCommand(0x0E)) return;
  s.SendOk(1);

  if (!s.ExpectCommand(0x03, "START TRANSACTION")) return;
  s.SendOk(1);
  if (!s.ExpectCommand(0x16, alarm_store::InsertSql(false))) return;
  constexpr uint16_t kParams = 22;
  std::string prepared(1, '\0');
  mysql::AppendInt4(prepared, 3);
  mysql::AppendInt2(prepared, 0);
  mysql::AppendInt2(prepared, kParams);
  mysql::AppendInt1(prepared, 0);
  mysql::AppendInt2(prepared, 0);
  s.Send(prepared, 1);
  for (uint8_t i = 0; i < kParams; ++i) s.Send(TextColumn("?"), 2 + i);
  s.SendEof(2 + kParams);
  if (!s.ExpectCommand(0x17)) return;
  s.SendOk(1, 1, 5);
  if (!s.ExpectCommand(0x19)) return;
  if (!s.ExpectCommand(0x03, "COMMIT")) return;
  s.SendError(1, 1180, "HY000", "Got error 4 during COMMIT");
}

TEST(TraceTest, FailedCommitIsTracedWithTheRowsOfTheInsert) {
  FakeMysqlServer server(ServeInsertWithFailingCommit, 1);
  auto opened = mysql::Database::Open(server.Description("pw"));
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_FALSE((*opened)->KeyReturningInserts());

  Alarm alarm;
  alarm.AlarmSeq = 12;
  alarm.NeType = "SMF";
  alarm.NeId = "SZ_01";
  ::testing::internal::CaptureStdout();
  const int line = __LINE__ + 1;
  const auto inserted = alarm_store::InsertAlarm(**opened, alarm);
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(inserted);
  EXPECT_EQ(inserted.error().text(), "Error 1180 (HY000): Got error 4 during COMMIT");

  // The insert's own call site, and the rows that the server reported for the insert.
  EXPECT_EQ(Normalized(out),
            "\r\n" + ErrorEntry("tests/integration/trace_test.cpp:" + std::to_string(line),
                                inserted.error().text(), 1,
                                alarm_store::InsertSql(false).substr(
                                    0, alarm_store::InsertSql(false).find("?")) +
                                    "12,'','SZ_01',0,'','','','','','','SMF','','','','','',0,"
                                    "'','','',0,'0000-00-00 00:00:00')"));
  opened->reset();
  for (const std::string& failure : server.Finish()) ADD_FAILURE() << "fake server: " << failure;
}

}  // namespace
}  // namespace client_robot::testing
