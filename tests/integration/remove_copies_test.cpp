// -remove-copies end to end: a run with four workers and eight copies in flight each over
// two elements writes its summary document; another writer adds rows of its own; the
// removal of that document leaves exactly the table as it was before the run and the
// other writer's rows, and a second removal changes nothing. Documents that cannot be used
// are refused before anything connects.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/cutting_proxy.h"
#include "support/own_server.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing {
namespace {

using Json = nlohmann::json;

std::string Template(int64_t seq, const std::string& type, const std::string& id) {
  return "INSERT INTO alarm (alarm_seq, alarm_id, ne_id, ne_type, alarm_title, event_time) "
         "VALUES (" +
         std::to_string(seq) + ", 'A-" + std::to_string(seq) + "', '" + id + "', '" + type +
         "', 'Link down', '2024-03-05 09:07:02');\n";
}

// Every row of the table, in key order: id, element, number.
std::string Table(const ScratchDatabase& db) {
  return db.Sql("SELECT id, ne_type, ne_id, alarm_seq FROM alarm ORDER BY id;");
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Two elements' templates, a run's document at an absolute path in a directory of the
// test's own.
class RemoveCopiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Sandbox() == nullptr) return;
    db_.emplace();
    db_->Sql(Template(1, "SMF", "SZ_01") + Template(2, "SMF", "SZ_01") +
             Template(7, "AMF", "AZ_07"));
    dir_ = std::filesystem::temp_directory_path() /
           ("remove_copies_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    document_ = (dir_ / "run.json").string();
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // The run of the test: two elements, four workers, eight copies in flight each.
  Json Run(int64_t count, std::map<std::string, std::string> env = {}) {
    auto robot = RobotWith(*db_,
                           {"-element=SMF/SZ_01", "-element=AMF/AZ_07", "-workers=4", "-pipeline=8",
                            "-count=" + std::to_string(count), "-summary-json=" + document_},
                           std::move(env));
    EXPECT_TRUE(robot->WaitEnd());
    const Json document = Json::parse(ReadWhole(document_), nullptr, false);
    EXPECT_TRUE(document.is_object()) << robot->Err();
    return document;
  }

  std::unique_ptr<RobotProcess> Remove(const std::string& path,
                                       std::map<std::string, std::string> env = {}) {
    auto robot = RobotWith(*db_, {"-remove-copies=" + path}, std::move(env));
    EXPECT_TRUE(robot->WaitEnd());
    return robot;
  }

  std::optional<ScratchDatabase> db_;
  std::filesystem::path dir_;
  std::string document_;
};

TEST_F(RemoveCopiesTest, RemovesExactlyTheRunsRowsAndASecondRemovalNothing) {
  REQUIRE_SANDBOX();
  const std::string before = Table(*db_);
  const Json document = Run(3000);
  ASSERT_EQ(document["inserted"], 3000) << document.dump(2);
  ASSERT_TRUE(document["rows"].is_object());
  // Compact: the run's keys and each element's numbers are ranges, not one entry a copy.
  EXPECT_LE(document["rows"]["ids"].size(), 4u) << document["rows"]["ids"];
  for (const Json& element : document["rows"]["elements"]) {
    EXPECT_EQ(element["alarm_seq"].size(), 1u) << element;
  }
  // Another writer, after the run: a number of the run again, and the number after it.
  const int64_t last = document["elements"][0]["last_alarm_seq"];
  db_->Sql(Template(5, "SMF", "SZ_01") + Template(last + 1, "SMF", "SZ_01"));
  const std::string other =
      db_->Sql("SELECT id, ne_type, ne_id, alarm_seq FROM alarm WHERE alarm_seq IN (5, " +
               std::to_string(last + 1) + ") AND alarm_id IN ('A-5', 'A-" +
               std::to_string(last + 1) + "') ORDER BY id;");
  ASSERT_EQ(Lines(other).size(), 2u) << other;

  auto removal = Remove(document_);
  EXPECT_EQ(removal->ExitCode(), 0) << removal->Err();
  ASSERT_EQ(Table(*db_), before + other) << removal->Err() << document["rows"].dump();
  const std::string err = removal->Err();
  for (const Json& element : document["elements"]) {
    const std::string line =
        "client_robot: " + element["name"].get<std::string>() + ": " +
        std::to_string(element["inserted"].get<int64_t>()) + " rows removed of the " +
        std::to_string(element["inserted"].get<int64_t>()) + " copies the run inserted\n";
    EXPECT_NE(err.find(line), std::string::npos) << err;
  }
  EXPECT_NE(err.find("client_robot: 3000 rows removed\n"), std::string::npos) << err;

  auto again = Remove(document_);
  EXPECT_EQ(again->ExitCode(), 0) << again->Err();
  EXPECT_EQ(Table(*db_), before + other);
  EXPECT_NE(again->Err().find("client_robot: 0 rows removed\n"), std::string::npos) << again->Err();
}

// Over ten thousand rows: transactions of at most ten thousand, with a progress line after
// each.
TEST_F(RemoveCopiesTest, LongWorkGoesInTransactionsOfTenThousandWithProgress) {
  REQUIRE_SANDBOX();
  const std::string before = Table(*db_);
  const Json document = Run(25000);
  ASSERT_EQ(document["inserted"], 25000);
  auto removal = Remove(document_);
  EXPECT_EQ(removal->ExitCode(), 0) << removal->Err();
  EXPECT_EQ(Table(*db_), before);
  std::vector<std::string> progress;
  for (const std::string& line : Lines(removal->Err())) {
    if (line.starts_with("client_robot: removing copies: ")) progress.push_back(line);
  }
  ASSERT_GE(progress.size(), 3u) << removal->Err();
  EXPECT_EQ(progress.back(), "client_robot: removing copies: 25000 of 25000 rows removed");
}

// A row that the server refuses to delete stops its element's removal: status 3, the
// other element removed all the same, and what was left is said.
TEST_F(RemoveCopiesTest, RowsThatCannotBeRemovedEndWithStatusThree) {
  REQUIRE_SANDBOX();
  const std::string before = Table(*db_);
  const Json document = Run(200);
  ASSERT_EQ(document["inserted"], 200);
  db_->Sql(
      "DELETE FROM alarm WHERE 0;\n"
      "DELIMITER //\n"
      "CREATE TRIGGER keep_smf BEFORE DELETE ON alarm FOR EACH ROW\n"
      "IF OLD.ne_id = 'SZ_01' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'kept'; "
      "END IF//\n"
      "DELIMITER ;\n");
  auto removal = Remove(document_);
  EXPECT_EQ(removal->ExitCode(), 3) << removal->Err();
  const std::string err = removal->Err();
  EXPECT_NE(err.find("client_robot: SMF/SZ_01: 0 rows removed of the "), std::string::npos) << err;
  EXPECT_NE(err.find("; stopped: "), std::string::npos) << err;
  EXPECT_NE(err.find("kept"), std::string::npos) << err;
  EXPECT_NE(err.find("; some could not be removed\n"), std::string::npos) << err;
  EXPECT_EQ(Count(*db_, "ne_id = 'AZ_07' AND alarm_seq > 7"), 0);
  EXPECT_EQ(Count(*db_, "ne_id = 'SZ_01' AND alarm_seq > 2"),
            document["elements"][0]["inserted"].get<int64_t>());
  db_->Sql("DROP TRIGGER keep_smf;");
  auto again = Remove(document_);
  EXPECT_EQ(again->ExitCode(), 0) << again->Err();
  EXPECT_EQ(Table(*db_), before);
}

// Documents that cannot be used, and a database out of reach: status 2, nothing removed.
TEST_F(RemoveCopiesTest, UnusableDocumentsAndAnUnreachableDatabaseEndWithStatusTwo) {
  REQUIRE_SANDBOX();
  const Json document = Run(100);
  ASSERT_EQ(document["inserted"], 100);
  const std::string after_run = Table(*db_);
  Json older = document;
  older.erase("rows");
  Json short_of_ids = document;
  short_of_ids["inserted"] = 101;
  Json more_numbers = document;
  more_numbers["rows"]["elements"][0]["alarm_seq"][0][1] =
      more_numbers["rows"]["elements"][0]["alarm_seq"][0][1].get<int64_t>() + 1;
  Json disordered = document;
  disordered["rows"]["ids"] = Json::array({Json::array({10, 5})});
  struct Case {
    std::string name;
    std::string text;  // empty: no such file
    std::string line;
    std::map<std::string, std::string> env;
  };
  const std::vector<Case> cases = {
      {"no file", "", "client_robot: -remove-copies: cannot read ", {}},
      {"not JSON", "{\"inserted\": ", "is not a summary document of client_robot\n", {}},
      {"an older document", older.dump(), "holds no record of rows", {}},
      {"its inserted count", short_of_ids.dump(), "does not add up: 100 ids recorded, 101", {}},
      {"an element's numbers", more_numbers.dump(), "numbers recorded for SMF/SZ_01", {}},
      {"ranges out of order", disordered.dump(), "does not add up: its ids are not ordered", {}},
      {"the database out of reach",
       document.dump(),
       "connect: Connection refused",
       {{"ROBOT_DB_PORT", std::to_string(ClosedPort())}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (dir_ / "case.json").string();
    std::filesystem::remove(path);
    if (!c.text.empty()) WriteFile(path, c.text);
    auto removal = Remove(path, c.env);
    EXPECT_EQ(removal->ExitCode(), 2) << removal->Err();
    EXPECT_NE(removal->Err().find(c.line), std::string::npos) << removal->Err();
    EXPECT_EQ(Table(*db_), after_run);
  }
}

// Connections cut under copies in flight leave copies in doubt: each is recorded, and the
// removal takes every row of the run but those of copies in doubt whose inserts were given
// no key, which it names.
TEST_F(RemoveCopiesTest, CopiesInDoubtAreRecordedAndRemovedByTheirKeys) {
  REQUIRE_SANDBOX();
  const std::string before = Table(*db_);
  CuttingProxy proxy(Sandbox()->port, /*seed=*/20270104, /*cut_one_in=*/30);
  ASSERT_NE(proxy.port(), 0);
  // Copying until enough connections were cut under copies in flight, however fast the
  // machine copies, then stopped as a user stops it.
  auto robot = RobotWith(*db_,
                         {"-element=SMF/SZ_01", "-element=AMF/AZ_07", "-workers=4", "-pipeline=8",
                          "-duration=5m", "-summary-json=" + document_},
                         {{"ROBOT_DB_PORT", std::to_string(proxy.port())}});
  ASSERT_TRUE(WaitFor([&] { return robot->Ended() || Count(*db_, "alarm_seq > 7") > 0; }));
  proxy.SetCutting(true);
  EXPECT_TRUE(
      WaitFor([&] { return robot->Ended() || proxy.Cuts() >= 30; }, std::chrono::seconds(120)))
      << proxy.Cuts() << " cuts";
  proxy.SetCutting(false);
  ASSERT_FALSE(robot->Ended()) << robot->Err();
  robot->Stop();
  ASSERT_TRUE(robot->WaitEnd(std::chrono::seconds(120)));
  const Json document = Json::parse(ReadWhole(document_), nullptr, false);
  ASSERT_TRUE(document.is_object()) << robot->Err();
  ASSERT_GT(document["in_doubt"].get<int64_t>(), 0) << proxy.Cuts() << " cuts";
  size_t recorded = 0;
  std::string without_key;  // "ne_id\talarm_seq\n" of each, in no order
  for (const Json& element : document["rows"]["elements"]) {
    for (const Json& copy : element["in_doubt"]) {
      ++recorded;
      if (copy["id"].is_null()) {
        without_key += element["ne_id"].get<std::string>() + "\t" +
                       std::to_string(copy["alarm_seq"].get<int64_t>()) + "\n";
      }
    }
  }
  EXPECT_EQ(recorded, document["in_doubt"].get<size_t>());

  auto removal = Remove(document_);
  EXPECT_EQ(removal->ExitCode(), 0) << removal->Err();
  // What is left beside the templates: rows of copies in doubt without a key, if stored.
  for (const std::string& row :
       Lines(db_->Sql("SELECT ne_id, alarm_seq FROM alarm WHERE id > 3 ORDER BY id;"))) {
    EXPECT_NE(without_key.find(row + "\n"), std::string::npos) << row << "\n" << removal->Err();
  }
  EXPECT_EQ(Count(*db_, "id <= 3"), 3) << before;
  EXPECT_NE(removal->Err().find(" copies in doubt: "), std::string::npos) << removal->Err();
  std::printf("%lld cuts; the removal:\n%s", static_cast<long long>(proxy.Cuts()),
              removal->Err().c_str());
}

TEST_F(RemoveCopiesTest, TakesNoRunOption) {
  REQUIRE_SANDBOX();
  auto robot = RobotWith(*db_, {"-remove-copies=" + document_, "-count=5"});
  ASSERT_TRUE(robot->WaitEnd());
  EXPECT_EQ(robot->ExitCode(), 2);
  EXPECT_TRUE(robot->Err().starts_with(
      "flag -remove-copies: takes no replay, visibility or report option beside it\n"))
      << robot->Err();
  EXPECT_EQ(Count(*db_, "1"), 3);
}

// A server that gives keys two apart (auto_increment_increment 2, as a Galera cluster of
// two nodes sets it): the record keeps the run's keys as a few ranges with that step, and
// the removal takes exactly the run's rows, not another writer's row whose key lies
// between two of the run's and whose number is one of the run's.
TEST(RemoveCopiesInStepsTest, KeysTwoApartStayAFewRangesAndOnlyTheRunsRowsGo) {
  REQUIRE_SANDBOX();
  OwnServer server(0, "--auto-increment-increment=2 --auto-increment-offset=1");
  ASSERT_TRUE(server.Start());
  server.Sql(Template(1, "SMF", "SZ_01") + Template(2, "SMF", "SZ_01") +
             Template(7, "AMF", "AZ_07"));
  const std::string table = "SELECT id, ne_type, ne_id, alarm_seq FROM alarm ORDER BY id;";
  const std::string before = server.Sql(table);
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("remove_in_steps_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string document_path = (dir / "run.json").string();
  const auto robot = [&](std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), CLIENT_ROBOT_BINARY);
    auto process = std::make_unique<RobotProcess>(server.Env(), RobotProcess::Streams::kSeparate,
                                                  "", std::move(arguments));
    EXPECT_TRUE(process->WaitEnd());
    return process;
  };

  auto run = robot({"-element=SMF/SZ_01", "-element=AMF/AZ_07", "-workers=4", "-pipeline=8",
                    "-count=3000", "-summary-json=" + document_path});
  const Json document = Json::parse(ReadWhole(document_path), nullptr, false);
  ASSERT_TRUE(document.is_object()) << run->Err();
  ASSERT_EQ(document["inserted"], 3000) << run->Err();
  const Json& rows = document["rows"];
  EXPECT_EQ(rows["id_step"], 2) << rows.dump();
  EXPECT_LE(rows["ids"].size(), 4u) << rows["ids"];
  // Another writer: a row of the run's element and one of its numbers, its key between two
  // of the run's, and a row after the run.
  const int64_t first_id = rows["ids"][0][0];
  const int64_t seq = document["elements"][0]["first_alarm_seq"];
  server.Sql(
      "INSERT INTO alarm (id, alarm_seq, alarm_id, ne_id, ne_type, alarm_title, event_time) "
      "VALUES (" +
      std::to_string(first_id + 101) + ", " + std::to_string(seq) +
      ", 'other', 'SZ_01', 'SMF', 'Link down', '2024-03-05 09:07:02');\n" +
      Template(seq + 1, "SMF", "SZ_01"));
  const std::string other =
      server.Sql("SELECT id, ne_type, ne_id, alarm_seq FROM alarm WHERE alarm_id IN ('other', 'A-" +
                 std::to_string(seq + 1) + "') ORDER BY id;");
  ASSERT_EQ(Lines(other).size(), 2u) << other;

  auto removal = robot({"-remove-copies=" + document_path});
  EXPECT_EQ(removal->ExitCode(), 0) << removal->Err();
  EXPECT_NE(removal->Err().find("client_robot: 3000 rows removed\n"), std::string::npos)
      << removal->Err();
  // The other writer's rows sort among the table's by key.
  std::vector<std::string> expected = Lines(before);
  for (const std::string& line : Lines(other)) expected.push_back(line);
  std::ranges::sort(expected, {}, [](const std::string& line) { return std::stoll(line); });
  EXPECT_EQ(Lines(server.Sql(table)), expected) << rows.dump();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace client_robot::testing
