// The -summary-json document is this process's at every exit: client_robot runs as a child
// process, first a good run, then one on the same path that ends another way; the document
// left there tells the second run, its exit status and, for a start that failed, the reason
// as the log gives it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing {
namespace {

using Json = nlohmann::json;

Json ReadDocument(const std::string& path) {
  return Json::parse(ReadWhole(path), nullptr, /*allow_exceptions=*/false);
}

// A scratch database with one template of SMF/SZ_01, and a good run's document at an
// absolute path the next run is given too.
class SummaryDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (Sandbox() == nullptr) return;
    db_.emplace();
    db_->Sql(
        "INSERT INTO alarm (alarm_seq, alarm_id, ne_id, ne_type, alarm_title, event_time) "
        "VALUES (1, 'A-1', 'SZ_01', 'SMF', 'Link down', '2024-03-05 09:07:02');");
    dir_ = std::filesystem::temp_directory_path() /
           ("summary_document_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  std::string PathOf(const std::string& name) const { return (dir_ / name).string(); }

  // A good run leaves its document at `path`: status 0, said so.
  void GoodRunAt(const std::string& path) {
    auto robot = RobotWith(*db_, {"-count=5", "-summary-json=" + path});
    ASSERT_TRUE(robot->WaitEnd());
    ASSERT_EQ(robot->ExitCode(), 0) << robot->Err();
    const Json document = ReadDocument(path);
    ASSERT_TRUE(document.is_object()) << ReadWhole(path);
    EXPECT_EQ(document["exit_status"], 0);
    EXPECT_EQ(document["ended_by"], "count");
    EXPECT_TRUE(document["error"].is_null());
    EXPECT_EQ(document["inserted"], 5);
  }

  std::optional<ScratchDatabase> db_;
  std::filesystem::path dir_;
};

// Each way a run ends without its copies, after a good run on the same path: the document
// is the new run's, with its status and, but for the ending that is no failure to start,
// the reason the log gives.
TEST_F(SummaryDocumentTest, EveryExitAfterAGoodRunLeavesADocumentOfItsOwn) {
  REQUIRE_SANDBOX();
  // A port held by a listener of this test, for a metrics endpoint that cannot listen.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string taken_port = std::to_string(ntohs(address.sin_port));
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::map<std::string, std::string> env;
    std::string before;  // SQL run between the two runs
    int status;
    std::string ended_by;
    std::string error;  // how the error begins; the log's line holds it whole
  };
  const std::vector<Case> cases = {
      {"database unreachable",
       {"-count=5"},
       {{"ROBOT_DB_PORT", std::to_string(ClosedPort())}},
       "",
       2,
       "start_failed",
       "open mysql "},
      {"connection settings bad",
       {"-count=5"},
       {{"ROBOT_DB_PORT", "port"}},
       "",
       2,
       "start_failed",
       "ROBOT_DB_PORT"},
      {"the metrics endpoint cannot listen",
       {"-count=5", "-metrics=127.0.0.1:" + taken_port},
       {},
       "",
       2,
       "start_failed",
       "-metrics: cannot listen on "},
      {"no room on the server for the workers",
       {"-count=5", "-workers=250"},
       {},
       "",
       2,
       "start_failed",
       "-workers 250 needs "},
      {"a start-up read failed",
       {"-count=5"},
       {},
       "RENAME TABLE alarm TO alarm_gone;",
       1,
       "start_failed",
       "open mysql "},
      {"nothing to copy",
       {"-count=5", "-element=AMF/AZ_07"},
       {},
       // A latest alarm, numbered below every template.
       "INSERT INTO alarm (alarm_seq, alarm_id, ne_id, ne_type, alarm_title, event_time) "
       "VALUES (-1, 'A-0', 'AZ_07', 'AMF', 'Link down', '2024-03-05 09:07:02');",
       4,
       "nothing_to_copy",
       "no element has a template: the run ends without copies"},
      {"a condition not held", {"-count=5", "-expect=inserted>1000"}, {}, "", 6, "count", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = PathOf("ci.json");
    GoodRunAt(path);
    if (!c.before.empty()) db_->Sql(c.before);
    std::vector<std::string> arguments = c.arguments;
    arguments.push_back("-summary-json=" + path);
    auto robot = RobotWith(*db_, arguments, c.env);
    ASSERT_TRUE(robot->WaitEnd());
    EXPECT_EQ(robot->ExitCode(), c.status) << robot->Err();
    const Json document = ReadDocument(path);
    ASSERT_TRUE(document.is_object()) << ReadWhole(path);
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_EQ(document["exit_status"], c.status) << document.dump(2);
    EXPECT_EQ(document["ended_by"], c.ended_by);
    if (c.error.empty()) {
      EXPECT_TRUE(document["error"].is_null()) << document.dump(2);
    } else {
      ASSERT_TRUE(document["error"].is_string()) << document.dump(2);
      const std::string error = document["error"];
      EXPECT_TRUE(error.starts_with(c.error)) << error;
      EXPECT_NE(robot->Err().find(error), std::string::npos) << error << "\n" << robot->Err();
    }
    if (c.ended_by == "start_failed") {
      EXPECT_EQ(document["inserted"], 0);
      EXPECT_EQ(document["attempted"], 0);
    }
    if (c.status == 6) {
      EXPECT_EQ(document["expectations"]["passed"], false);
    }
    if (c.before.starts_with("RENAME")) db_->Sql("RENAME TABLE alarm_gone TO alarm;");
    std::filesystem::remove(path);
  }
  close(holder);
}

// A run that cannot start holds none of its conditions: a reader of the document's verdict
// alone is not told that "failed=0" held.
TEST_F(SummaryDocumentTest, AStartThatFailedHoldsNoCondition) {
  REQUIRE_SANDBOX();
  const std::string path = PathOf("verdict.json");
  GoodRunAt(path);
  auto robot = RobotWith(*db_, {"-count=5", "-expect=failed=0", "-summary-json=" + path},
                         {{"ROBOT_DB_PORT", std::to_string(ClosedPort())}});
  ASSERT_TRUE(robot->WaitEnd());
  EXPECT_EQ(robot->ExitCode(), 2) << robot->Err();
  const Json document = ReadDocument(path);
  ASSERT_TRUE(document.is_object()) << ReadWhole(path);
  EXPECT_EQ(document["exit_status"], 2);
  EXPECT_EQ(document["ended_by"], "start_failed");
  EXPECT_EQ(document["expectations"]["passed"], false);
  ASSERT_EQ(document["expectations"]["conditions"].size(), 1u);
  EXPECT_EQ(document["expectations"]["conditions"][0]["held"], false);
  EXPECT_TRUE(document["expectations"]["conditions"][0]["observed"].is_null());
}

// Another process replays the element: the run that is refused says so in its document.
TEST_F(SummaryDocumentTest, AnElementTakenByAnotherProcessIsAFailedStart) {
  REQUIRE_SANDBOX();
  const std::string path = PathOf("taken.json");
  GoodRunAt(path);
  auto holder = RobotWith(*db_, {"-rate=1", "-element=SMF/SZ_01"});
  ASSERT_TRUE(WaitFor([&] { return holder->Ended() || Count(*db_, "alarm_seq > 6") > 0; }));
  ASSERT_FALSE(holder->Ended()) << holder->Err();
  auto robot = RobotWith(*db_, {"-count=5", "-element=SMF/SZ_01", "-summary-json=" + path});
  ASSERT_TRUE(robot->WaitEnd());
  EXPECT_EQ(robot->ExitCode(), 2) << robot->Err();
  holder->Stop();
  const Json document = ReadDocument(path);
  ASSERT_TRUE(document.is_object()) << ReadWhole(path);
  EXPECT_EQ(document["exit_status"], 2);
  EXPECT_EQ(document["ended_by"], "start_failed");
  ASSERT_TRUE(document["error"].is_string());
  EXPECT_NE(robot->Err().find(document["error"].get<std::string>()), std::string::npos)
      << robot->Err();
}

}  // namespace
}  // namespace client_robot::testing
