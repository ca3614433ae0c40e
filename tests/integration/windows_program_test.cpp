// The Windows build of client_robot (client_robot.exe) run under Wine against the
// sandbox MariaDB, as the Linux program is in the other integration tests. Runs only when
// ROBOT_TEST_WINDOWS_EXE names the program (scripts/test.sh sets it after building the
// windows preset; ROBOT_TEST_WINE names Wine's loader, default wine64).
#include <gtest/gtest.h>
#include <signal.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "report/html_report.h"
#include "support/robot_process.h"
#include "support/sandbox.h"
#include "support/zip_entry_time.h"

namespace client_robot::testing {
namespace {

namespace fs = std::filesystem;

// The Windows program under Wine with `arguments`; empty when none is named.
std::vector<std::string> WindowsCommand(const std::vector<std::string>& arguments = {}) {
  const char* exe = std::getenv("ROBOT_TEST_WINDOWS_EXE");
  if (exe == nullptr || *exe == '\0') return {};
  const char* wine = std::getenv("ROBOT_TEST_WINE");
  std::vector<std::string> command = {wine != nullptr && *wine != '\0' ? wine : "wine64", exe};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

#define REQUIRE_WINDOWS_PROGRAM()                                                     \
  do {                                                                                \
    if (WindowsCommand().empty()) {                                                   \
      GTEST_SKIP() << "no Windows program (ROBOT_TEST_WINDOWS_EXE; scripts/test.sh)"; \
    }                                                                                 \
    REQUIRE_SANDBOX();                                                                \
  } while (0)

// The Linux path `path` as the Windows program sees it: Wine's drive Z: is the root.
std::string WindowsPath(const std::string& path) {
  std::string text = "Z:" + path;
  std::replace(text.begin(), text.end(), '/', '\\');
  return text;
}

constexpr const char* kColumns =
    "alarm_seq, alarm_id, ne_id, alarm_code, alarm_title, event_time, alarm_type, "
    "orig_severity, pv_flag, ne_name, ne_type, object_name, object_uid, object_type, "
    "location_info, province, alarm_status, specific_problem, specific_problem_id, add_info, "
    "clear_type, clear_time";

std::string AlarmRow(const std::string& seq, const std::string& tag,
                     const std::string& clear_time = "'2024-03-05 09:07:02.120000'") {
  return "INSERT INTO alarm (" + std::string(kColumns) + ") VALUES (" + seq + ", 'A-" + tag +
         "', 'SZ_01', 7, 'Link down \\'" + tag +
         "\\'', '2024-03-05 09:07:02', 'comm', 'major', '1', 'Nœud Zürich 東 " + tag +
         "', 'SMF', 'port C:\\\\" + tag + "\\r\\n', 'uid-" + tag +
         "', 'port', 'rack 3', 'GD', 1, 'loss of signal', 'SP-" + tag + "', '{\"k\":\"" + tag +
         "\"}', 2, " + clear_time + ");\n";
}

// Ends the server's sessions on `db` that are left when a Windows program has ended.
// Wine's server can keep the sockets of a program killed by a signal open (Wine 8): the
// database then still sees that session, and the transaction it had open holds the
// alarm table's metadata lock, on which dropping the scratch database would wait.
void EndSessionsLeftByWine(const ScratchDatabase& db) {
  const std::string ids = db.Sql(
      "SELECT GROUP_CONCAT(id) FROM information_schema.PROCESSLIST WHERE db = DATABASE() AND "
      "id <> CONNECTION_ID();");
  std::string kills;
  size_t begin = 0;
  while (begin < ids.size() && ids.compare(begin, 4, "NULL") != 0) {
    size_t end = ids.find_first_of(",\n", begin);
    if (end == std::string::npos) end = ids.size();
    if (end > begin) kills += "KILL " + ids.substr(begin, end - begin) + ";";
    begin = end + 1;
  }
  // A session that ended meanwhile is no error.
  if (!kills.empty()) AdminSql(kills, "", /*report_failure=*/false);
}

// What a program still running after its time was doing, in itself and on the server.
std::string StillRunning(const RobotProcess& robot, const ScratchDatabase& db) {
  return "still running\n" + robot.Describe() + "\nrows: " + db.Sql("SELECT COUNT(*) FROM alarm;") +
         "its sessions (id, command, seconds, state):\n" +
         db.Sql(
             "SELECT id, command, time, state FROM information_schema.PROCESSLIST WHERE db = "
             "DATABASE() AND id <> CONNECTION_ID();") +
         "standard error:\n" + robot.Err();
}

std::string Body(const ScratchDatabase& db, int64_t seq) {
  return db.Sql(
      "SELECT alarm_id, ne_id, alarm_code, alarm_title, event_time, alarm_type, "
      "orig_severity, pv_flag, ne_name, ne_type, object_name, object_uid, object_type, "
      "location_info, province, alarm_status, specific_problem, specific_problem_id, "
      "add_info, clear_type, clear_time FROM alarm WHERE alarm_seq = " +
      std::to_string(seq) + ";");
}

TEST(WindowsProgramTest, CopiesCarryNextSequenceAndTheirTemplatesFields) {
  REQUIRE_WINDOWS_PROGRAM();
  ScratchDatabase db;
  db.Sql(AlarmRow("41", "third") + AlarmRow("3", "first", "NULL") + AlarmRow("17", "second") +
         "INSERT INTO alarm (alarm_seq, ne_type, ne_id) VALUES (500, 'SMF', 'SZ_02');");
  const int64_t template_max_id = std::stoll(db.Sql("SELECT MAX(id) FROM alarm;"));

  RobotProcess robot(EnvFor(db), RobotProcess::Streams::kSeparate, "", WindowsCommand());
  ReplayUntil(robot, db, 42, 71);
  EndSessionsLeftByWine(db);

  // A NULL clear_time is copied as NULL, as the Linux program copies it.
  const std::string first = Body(db, 3);
  ASSERT_TRUE(first.ends_with("\tNULL\n")) << first;
  const std::string templates[] = {first, Body(db, 17), Body(db, 41)};
  for (int64_t seq = 42; seq <= 71; ++seq) {
    EXPECT_EQ(Body(db, seq), templates[(seq - 42) % 3]) << "copy " << seq;
  }
  EXPECT_EQ(Count(db, "alarm_seq BETWEEN 42 AND 71 AND id <= " + std::to_string(template_max_id)),
            0);
  EXPECT_EQ(Count(db, "ne_id = 'SZ_02'"), 1) << "another element copied";
  EXPECT_EQ(robot.Out(), "") << "a healthy replay traces nothing";
  EXPECT_EQ(robot.Err(), "");
}

// Under MySQL 8.0's default sql_mode (zero dates refused), pipelined: every copy of an
// active alarm (clear_time NULL) and of one with NULL text and integers goes in, NULLs kept.
TEST(WindowsProgramTest, NullColumnsAreCopiedAsNullUnderMysql8Defaults) {
  REQUIRE_WINDOWS_PROGRAM();
  if (Sandbox()->mysql8_user.empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "the sandbox has no MySQL 8.0 account";
    GTEST_SKIP() << "the sandbox has no MySQL 8.0 account (start it again)";
  }
  ScratchDatabase db;
  db.Sql(AlarmRow("1", "active", "NULL") +
         "INSERT INTO alarm (alarm_seq, ne_type, ne_id, alarm_id) VALUES (2, 'SMF', 'SZ_01', '');");
  std::map<std::string, std::string> env = EnvFor(db);
  env["ROBOT_DB_USER"] = Sandbox()->mysql8_user;
  RobotProcess robot(env, RobotProcess::Streams::kSeparate, "",
                     WindowsCommand({"-pipeline", "4", "-count", "200"}));
  ASSERT_TRUE(robot.WaitEnd()) << StillRunning(robot, db);
  EndSessionsLeftByWine(db);
  EXPECT_EQ(robot.ExitCode(), 0) << robot.Err();
  EXPECT_EQ(Count(db, "alarm_seq > 2"), 200);
  ASSERT_TRUE(Body(db, 1).ends_with("\tNULL\n")) << Body(db, 1);
  EXPECT_EQ(Body(db, 3), Body(db, 1));
  EXPECT_EQ(Body(db, 4), Body(db, 2));
  // All of them, by the server's NULL-safe equality.
  std::string differs;
  const std::string columns = std::string(kColumns).substr(std::string("alarm_seq, ").size());
  for (size_t begin = 0; begin < columns.size();) {
    size_t end = columns.find(", ", begin);
    if (end == std::string::npos) end = columns.size();
    const std::string column = columns.substr(begin, end - begin);
    differs += (differs.empty() ? "NOT (c." : " OR NOT (c.") + column + " <=> t." + column + ")";
    begin = end + 2;
  }
  EXPECT_EQ(db.Sql("SELECT COUNT(*) FROM alarm c JOIN alarm t ON t.alarm_seq = 1 + (c.alarm_seq - "
                   "3) % 2 WHERE c.alarm_seq > 2 AND (" +
                   differs + ");"),
            "0\n");
}

// -fresh-times -unique-alarm-ids, pipelined: the event time is written from Windows' clock
// and zone in the template's layout, the clear time keeps its distance, and every alarm_id
// ends in its copy's number.
TEST(WindowsProgramTest, FreshTimesAndUniqueAlarmIds) {
  REQUIRE_WINDOWS_PROGRAM();
  ScratchDatabase db;
  db.Sql(AlarmRow("1", "first") + AlarmRow("2", "second", "NULL"));
  RobotProcess robot(
      EnvFor(db), RobotProcess::Streams::kSeparate, "",
      WindowsCommand({"-fresh-times", "-unique-alarm-ids", "-pipeline", "2", "-count", "100"}));
  ASSERT_TRUE(robot.WaitEnd()) << StillRunning(robot, db);
  EndSessionsLeftByWine(db);
  EXPECT_EQ(robot.ExitCode(), 0) << robot.Err();
  EXPECT_EQ(db.Sql("SELECT COUNT(*), COUNT(DISTINCT alarm_id) FROM alarm WHERE alarm_seq > 2;"),
            "100\t100\n");
  EXPECT_EQ(
      db.Sql("SELECT COUNT(*) FROM alarm c JOIN alarm t ON t.alarm_seq = 1 + (c.alarm_seq "
             "- 3) % 2 WHERE c.alarm_seq > 2 AND (c.alarm_id <> CONCAT(t.alarm_id, '-', "
             "c.alarm_seq) OR c.event_time NOT REGEXP '^[0-9]{4}-[0-9]{2}-[0-9]{2} "
             "[0-9]{2}:[0-9]{2}:[0-9]{2}$' OR ABS(TIMESTAMPDIFF(HOUR, CAST(c.event_time AS "
             "DATETIME), UTC_TIMESTAMP())) > 14 OR NOT (TIMESTAMPDIFF(MICROSECOND, "
             "CAST(c.event_time AS DATETIME(6)), c.clear_time) <=> TIMESTAMPDIFF(MICROSECOND, "
             "CAST(t.event_time AS DATETIME(6)), t.clear_time)));"),
      "0\n");
  EXPECT_EQ(Count(db, "alarm_seq > 2 AND clear_time IS NULL"), 50);
}

// Copies in flight on two connections: the socket's write that reads while it waits, and
// the waits for replies, are Winsock's here. The count is exact, every number used once.
TEST(WindowsProgramTest, PipelinedWorkersInsertExactlyTheCountWithUniqueNumbers) {
  REQUIRE_WINDOWS_PROGRAM();
  ScratchDatabase db;
  db.Sql(AlarmRow("1", "first") + AlarmRow("2", "second"));
  RobotProcess robot(EnvFor(db), RobotProcess::Streams::kSeparate, "",
                     WindowsCommand({"-pipeline", "8", "-workers", "2", "-count", "2000"}));
  ASSERT_TRUE(robot.WaitEnd()) << StillRunning(robot, db);
  EndSessionsLeftByWine(db);
  EXPECT_EQ(robot.ExitCode(), 0) << robot.Err();
  EXPECT_EQ(Count(db, "alarm_seq > 2"), 2000);
  EXPECT_EQ(db.Sql("SELECT COUNT(DISTINCT alarm_seq), MIN(alarm_seq), MAX(alarm_seq) FROM alarm "
                   "WHERE alarm_seq > 2;"),
            "2000\t3\t2002\n");
  EXPECT_NE(robot.Err().find("  copies inserted: 2000\n  copies failed: 0\n  copies in doubt: 0\n"),
            std::string::npos)
      << robot.Err();
}

// A list file named by its Windows path, with CRLF line ends, a pattern and a missing
// element; the pattern's elements split in two shards, side by side.
TEST(WindowsProgramTest, ListOfElementsInTwoShardsCopiesEachElementOnce) {
  REQUIRE_WINDOWS_PROGRAM();
  ScratchDatabase db;
  db.Sql(
      "INSERT INTO alarm (alarm_seq, alarm_id, ne_type, ne_id) SELECT t.seq, 'A', 'NODE', "
      "CONCAT('E', e.seq) FROM seq_1_to_40 e, seq_1_to_3 t;");
  const std::string list = ::testing::TempDir() + "windows-elements.txt";
  std::ofstream(list, std::ios::binary) << "# NODE elements\r\nNODE/*\r\n\r\nGNB/NOPE\r\n";
  std::vector<std::unique_ptr<RobotProcess>> shards;
  for (const char* shard : {"0/2", "1/2"}) {
    shards.push_back(std::make_unique<RobotProcess>(
        EnvFor(db), RobotProcess::Streams::kSeparate, "",
        WindowsCommand({"-elements-from", WindowsPath(list), "-shard", shard, "-count", "240"})));
  }
  // The missing element is named by the shard it falls in, as any element is taken by one.
  int named_missing = 0;
  for (auto& shard : shards) {
    ASSERT_TRUE(shard->WaitEnd()) << StillRunning(*shard, db);
    EXPECT_EQ(shard->ExitCode(), 0) << shard->Err();
    if (shard->Err().find("element GNB/NOPE: the table holds no alarm of it") !=
        std::string::npos) {
      ++named_missing;
    }
  }
  EXPECT_EQ(named_missing, 1) << shards[0]->Err() << shards[1]->Err();
  EndSessionsLeftByWine(db);
  EXPECT_EQ(db.Sql("SELECT COUNT(DISTINCT ne_id) FROM alarm WHERE alarm_seq > 3;"), "40\n");
  EXPECT_EQ(db.Sql("SELECT COUNT(*) FROM (SELECT ne_id FROM alarm WHERE alarm_seq > 3 GROUP BY "
                   "ne_id HAVING COUNT(*) <> COUNT(DISTINCT alarm_seq) OR MIN(alarm_seq) <> 4) x;"),
            "0\n");
  EXPECT_EQ(Count(db, "alarm_seq > 3"), 480);
}

// The HTML report written by the Windows program to a Windows path, over a page an older
// run left there: it replaces it whole, and is the page of the JSON document of the run.
// A path in no directory ends the start with status 2.
TEST(WindowsProgramTest, ReportReplacesTheOldPageWithThePageOfItsDocument) {
  REQUIRE_WINDOWS_PROGRAM();
  ScratchDatabase db;
  db.Sql(AlarmRow("1", "first"));
  const fs::path out = fs::temp_directory_path() /
                       ("client_robot_windows_report_" +
                        std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(out);
  fs::create_directories(out);
  std::ofstream(out / "report.html") << "the page of an older run";
  RobotProcess robot(
      EnvFor(db), RobotProcess::Streams::kSeparate, "",
      WindowsCommand({"-count", "20", "-summary-json", WindowsPath((out / "summary.json").string()),
                      "-report", WindowsPath((out / "report.html").string())}));
  ASSERT_TRUE(robot.WaitEnd()) << StillRunning(robot, db);
  EndSessionsLeftByWine(db);
  EXPECT_EQ(robot.ExitCode(), 0) << robot.Err();
  const auto page = report::RenderHtmlReport(ReadWhole((out / "summary.json").string()));
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(ReadWhole((out / "report.html").string()), *page);
  EXPECT_NE(page->find("<th scope=\"row\">Inserted</th><td>20 (100.0 %)</td>"), std::string::npos);
  EXPECT_FALSE(fs::exists(out / "report.html.tmp"));

  const std::string missing = WindowsPath((out / "no" / "report.html").string());
  RobotProcess refused(EnvFor(db), RobotProcess::Streams::kSeparate, "",
                       WindowsCommand({"-count", "5", "-report", missing}));
  ASSERT_TRUE(refused.WaitEnd());
  EXPECT_EQ(refused.ExitCode(), 2);
  EXPECT_TRUE(
      refused.Err().starts_with("client_robot: -report: cannot create " + missing + ".tmp\n"))
      << refused.Err();
  EXPECT_EQ(Count(db, "alarm_seq > 1"), 20);
  fs::remove_all(out);
}

TEST(WindowsProgramTest, WrongPasswordEndsWithStatusTwoAndTheMaskedDescription) {
  REQUIRE_WINDOWS_PROGRAM();
  ScratchDatabase db;
  RobotProcess robot({{"ROBOT_DB_NAME", db.name()}, {"ROBOT_DB_PASSWORD", "Wr0ng-Secret"}},
                     RobotProcess::Streams::kSeparate, "", WindowsCommand());
  ASSERT_TRUE(robot.WaitEnd());
  EXPECT_EQ(robot.ExitCode(), 2);
  const std::string err = robot.Err();
  const std::string masked = "open mysql root:****@tcp(" + Sandbox()->host + ":" +
                             std::to_string(Sandbox()->port) + ")/" + db.name() +
                             "?charset=utf8mb4&parseTime=True&loc=Local error, Error 1045 (28000): "
                             "Access denied for user";
  EXPECT_NE(err.find("[ERROR]client_robot.cpp:"), std::string::npos) << err;
  EXPECT_NE(err.find(masked), std::string::npos) << err;
  EXPECT_EQ(err.find("Wr0ng-Secret"), std::string::npos) << "password shown";
  // The same bytes as on Linux: line feeds, no carriage returns added.
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
  // The trace's own framing keeps its "\r\n" and its colour codes.
  const std::string out = robot.Out();
  EXPECT_TRUE(out.starts_with("\r\n")) << out;
  EXPECT_NE(out.find("\33[31m[error] \33[0mfailed to initialize database, got error Error 1045"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("\r\r"), std::string::npos) << out;
  EXPECT_EQ(Count(db, "1"), 0);
}

// A good run's document, then a run on the same path that the server refuses: the document
// left there is the second run's, with its status and the log's reason.
TEST(WindowsProgramTest, ARunThatCannotStartLeavesItsOwnSummaryDocument) {
  REQUIRE_WINDOWS_PROGRAM();
  ScratchDatabase db;
  db.Sql(AlarmRow("1", "first"));
  RobotProcess good(EnvFor(db), RobotProcess::Streams::kSeparate, "",
                    WindowsCommand({"-count", "5", "-summary-json", "ci.json"}));
  ASSERT_TRUE(good.WaitEnd()) << StillRunning(good, db);
  EndSessionsLeftByWine(db);
  ASSERT_EQ(good.ExitCode(), 0) << good.Err();
  const std::string path = good.dir() + "/ci.json";
  auto document = nlohmann::json::parse(ReadWhole(path), nullptr, false);
  ASSERT_TRUE(document.is_object()) << ReadWhole(path);
  EXPECT_EQ(document["exit_status"], 0);

  RobotProcess refused({{"ROBOT_DB_NAME", db.name()}, {"ROBOT_DB_PASSWORD", "Wr0ng-Secret"}},
                       RobotProcess::Streams::kSeparate, "",
                       WindowsCommand({"-count", "5", "-summary-json", WindowsPath(path)}));
  ASSERT_TRUE(refused.WaitEnd());
  EXPECT_EQ(refused.ExitCode(), 2) << refused.Err();
  document = nlohmann::json::parse(ReadWhole(path), nullptr, false);
  ASSERT_TRUE(document.is_object()) << ReadWhole(path);
  EXPECT_EQ(document["exit_status"], 2);
  EXPECT_EQ(document["ended_by"], "start_failed");
  ASSERT_TRUE(document["error"].is_string()) << document.dump(2);
  const std::string error = document["error"];
  EXPECT_NE(error.find("Access denied for user"), std::string::npos) << error;
  EXPECT_EQ(error.find("Wr0ng-Secret"), std::string::npos) << "password shown";
  EXPECT_NE(refused.Err().find(error), std::string::npos) << refused.Err();
}

// The document's record of rows, written by the Windows program, and its removal of them:
// the table holds its templates again, and a second removal takes nothing.
TEST(WindowsProgramTest, RemoveCopiesTakesExactlyTheRunsRows) {
  REQUIRE_WINDOWS_PROGRAM();
  ScratchDatabase db;
  db.Sql(AlarmRow("1", "first") + AlarmRow("2", "second"));
  RobotProcess run(EnvFor(db), RobotProcess::Streams::kSeparate, "",
                   WindowsCommand({"-pipeline", "8", "-workers", "2", "-count", "500",
                                   "-summary-json", "run.json"}));
  ASSERT_TRUE(run.WaitEnd()) << StillRunning(run, db);
  EndSessionsLeftByWine(db);
  ASSERT_EQ(run.ExitCode(), 0) << run.Err();
  ASSERT_EQ(Count(db, "alarm_seq > 2"), 500);
  const std::string path = WindowsPath(run.dir() + "/run.json");
  for (const char* removed : {"500", "0"}) {
    RobotProcess removal(EnvFor(db), RobotProcess::Streams::kSeparate, "",
                         WindowsCommand({"-remove-copies", path}));
    ASSERT_TRUE(removal.WaitEnd()) << StillRunning(removal, db);
    EndSessionsLeftByWine(db);
    EXPECT_EQ(removal.ExitCode(), 0) << removal.Err();
    EXPECT_NE(removal.Err().find("client_robot: " + std::string(removed) + " rows removed\n"),
              std::string::npos)
        << removal.Err();
    EXPECT_EQ(Count(db, "1"), 2) << "the templates alone";
  }
}

// Names and contents of the archives in `dir`, read back with libzip.
std::map<std::string, std::string> Archives(const fs::path& dir) {
  std::map<std::string, std::string> archives;
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(dir, ignored)) {
    if (entry.path().extension() != ".zip") continue;
    int error = 0;
    zip_t* za = zip_open(entry.path().c_str(), ZIP_RDONLY, &error);
    if (za == nullptr) {
      ADD_FAILURE() << "unreadable archive " << entry.path() << ": " << error;
      continue;
    }
    zip_stat_t stat;
    zip_stat_init(&stat);
    std::string content;
    if (zip_get_num_entries(za, 0) == 1 && zip_stat_index(za, 0, 0, &stat) == 0) {
      content.resize(stat.size);
      if (zip_file_t* file = zip_fopen_index(za, 0, 0)) {
        content.resize(static_cast<size_t>(
            std::max<zip_int64_t>(0, zip_fread(file, content.data(), stat.size))));
        zip_fclose(file);
      }
      content = std::string(stat.name) + ":" + content;
    }
    zip_discard(za);
    archives[entry.path().filename().string()] = content;
  }
  return archives;
}

TEST(WindowsProgramTest, SmallLogFileSizeRotatesIntoReadableZipArchives) {
  REQUIRE_WINDOWS_PROGRAM();
  const fs::path log_dir = fs::temp_directory_path() /
                           ("client_robot_windows_logs_" +
                            std::to_string(::testing::UnitTest::GetInstance()->random_seed()));
  fs::remove_all(log_dir);
  // Each run writes one line (the failed open) and ends; with a 64-byte limit every
  // run's line rotates the file of the run before into an archive.
  const std::string settings = R"({"LogDir": ")" + WindowsPath(log_dir.string()) +
                               R"(", "LogFile": "robot.log", "LogFileSize": 64})";
  std::string escaped;
  for (char c : settings) {
    if (c == '\\') escaped += '\\';
    escaped += c;
  }
  // A zone name, as shells from the POSIX world may set TZ: the program reads it as
  // Windows' own zone (which Wine takes from TZ at its start), the C library as UTC.
  const std::map<std::string, std::string> env = {{"ROBOT_DB_PORT", std::to_string(ClosedPort())},
                                                  {"ROBOT_DB_PASSWORD", "Wr0ng-Secret"},
                                                  {"TZ", "Asia/Kolkata"}};
  for (int run = 0; run < 3; ++run) {
    RobotProcess robot(env, RobotProcess::Streams::kSeparate, escaped, WindowsCommand());
    ASSERT_TRUE(robot.WaitEnd());
    EXPECT_EQ(robot.ExitCode(), 2);
    // The line went to the file, not to standard error; only the open's own text did.
    EXPECT_EQ(robot.Err().find("[ERROR]"), std::string::npos) << robot.Err();
  }
  const std::map<std::string, std::string> archives = Archives(log_dir);
  int with_line = 0;
  for (const auto& [name, content] : archives) {
    EXPECT_TRUE(name.starts_with("robot.") && name.ends_with(".zip")) << name;
    // The entry is the rotated file, named like its archive; a file the first line
    // rotated before anything was written to it is empty.
    const std::string entry = name.substr(0, name.size() - 4) + ".log:";
    EXPECT_TRUE(content.starts_with(entry)) << content;
    if (content.size() == entry.size()) continue;
    ++with_line;
    // The entry carries the time that names the archive (robot.2026-12-15-221324.zip:
    // 2026-12-15 22:13:24), to the two seconds of DOS time: both are the modification
    // time of the file that the run before wrote, adopted and rotated by this run. A
    // file begun within the same second as another has "-1", "-2", ... after the stamp.
    if (name.size() >= 27) {
      std::string time = name.substr(6, 10) + " " + name.substr(17, 2) + ":" + name.substr(19, 2) +
                         ":" + name.substr(21, 2);
      time.back() = static_cast<char>('0' + (time.back() - '0') / 2 * 2);
      EXPECT_EQ(ZipEntryTime(log_dir / name), time) << name;
    } else {
      ADD_FAILURE() << "no rotation stamp in " << name;
    }
    EXPECT_NE(content.find("[ERROR]client_robot.cpp:"), std::string::npos) << content;
    EXPECT_TRUE(content.ends_with("\n")) << content;
    EXPECT_EQ(content.find('\r'), std::string::npos) << content;
  }
  EXPECT_GE(with_line, 2) << archives.size() << " archives";
  EXPECT_NE(ReadWhole((log_dir / "robot.log").string()).find("open mysql root:****@"),
            std::string::npos);
  std::error_code ignored;
  fs::remove_all(log_dir, ignored);
}

// A document the Windows program wrote, combined by the Windows program from its Windows
// path: the file reads and the times parse as on Linux.
TEST(WindowsProgramTest, FromCombinesADocumentByItsWindowsPath) {
  REQUIRE_WINDOWS_PROGRAM();
  ScratchDatabase db;
  db.Sql(AlarmRow("1", "first"));
  RobotProcess run(EnvFor(db), RobotProcess::Streams::kSeparate, "",
                   WindowsCommand({"-count", "50", "-rate", "200", "-summary-json", "run.json"}));
  ASSERT_TRUE(run.WaitEnd()) << StillRunning(run, db);
  EndSessionsLeftByWine(db);
  ASSERT_EQ(run.ExitCode(), 0) << run.Err();
  RobotProcess combining(
      {}, RobotProcess::Streams::kSeparate, "",
      WindowsCommand({"-from", WindowsPath(run.dir() + "/run.json"), "-summary-json",
                      WindowsPath(run.dir() + "/all.json"), "-expect", "inserted=50"}));
  ASSERT_TRUE(combining.WaitEnd()) << combining.Describe();
  EXPECT_EQ(combining.ExitCode(), 0) << combining.Err();
  EXPECT_NE(combining.Err().find("\n  copies inserted: 50\n"), std::string::npos)
      << combining.Err();
  EXPECT_NE(ReadWhole(run.dir() + "/all.json").find("\"inserted\": 50,"), std::string::npos);
}

TEST(WindowsProgramTest, MissingSettingsFileIsOneLineWithItsWindowsPath) {
  REQUIRE_WINDOWS_PROGRAM();
  // Without database settings the program stops right after start-up.
  RobotProcess robot({{"ROBOT_DB_PASSWORD", ""}, {"ROBOT_DB_PASSWORD_FILE", ""}},
                     RobotProcess::Streams::kSeparate, "",
                     WindowsCommand({"-c", "conf/../missing.json"}));
  ASSERT_TRUE(robot.WaitEnd());
  EXPECT_EQ(robot.ExitCode(), 2);
  const std::string err = robot.Err();
  const std::string line = "[ERROR]settings.cpp:";
  const size_t at = err.find(line);
  ASSERT_NE(at, std::string::npos) << err;
  // The path is absolute and clean, with Windows' separator.
  const std::string rest = err.substr(err.find(": ", at + line.size()));
  EXPECT_TRUE(rest.starts_with(": Config File " + WindowsPath(robot.dir()) +
                               "\\missing.json is not exist!!\n"))
      << err;
  EXPECT_EQ(err.find('\r'), std::string::npos) << err;
}

// Ctrl-C stops a Windows process through its console handler, which writes the lines
// still buffered for the log file first. (Wine delivers SIGINT as CTRL_C_EVENT; it has no
// way to send Ctrl-Break or a console close to a process without a console.)
TEST(WindowsProgramTest, CtrlCWritesTheBufferedLogLinesFirst) {
  REQUIRE_WINDOWS_PROGRAM();
  const fs::path probe = fs::path(std::getenv("ROBOT_TEST_WINDOWS_EXE")).parent_path() / "tests" /
                         "termination_probe.exe";
  ASSERT_TRUE(fs::exists(probe)) << probe;
  std::vector<std::string> command = WindowsCommand();
  command.back() = probe.string();
  command.push_back("log");
  RobotProcess robot({}, RobotProcess::Streams::kSeparate, "", command);
  ASSERT_TRUE(WaitFor([&] { return robot.Out() == "ready\n" || robot.Ended(); })) << robot.Err();
  ASSERT_FALSE(robot.Ended()) << robot.Err();
  // Buffered, not yet written.
  EXPECT_EQ(ReadWhole(robot.dir() + "/log/app.log"), "");
  ASSERT_EQ(::kill(robot.pid(), SIGINT), 0);
  ASSERT_TRUE(robot.WaitEnd());
  const std::string content = ReadWhole(robot.dir() + "/log/app.log");
  EXPECT_NE(content.find("[ERROR]termination_probe.cpp:"), std::string::npos) << content;
  EXPECT_TRUE(content.ends_with(": pending line\n")) << content;
}

}  // namespace
}  // namespace client_robot::testing
