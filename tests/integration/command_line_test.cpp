// The command line end to end: client_robot runs as a child process, its database behind a
// proxy that counts connections, so that what is refused is seen refused before anything
// connects.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/cutting_proxy.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing {
namespace {

const std::string kUsageStart = "Usage of " + std::string(CLIENT_ROBOT_BINARY) + ":\n  -c string\n";

// SMF/SZ_01 gets three templates, alarm_seq 1 to 3.
void StoreSampleAlarms(const ScratchDatabase& db) {
  db.Sql(ReadWhole(std::string(CLIENT_ROBOT_SOURCE_DIR) + "/sql/sample_alarms.sql"));
}

// A word among the replay or visibility options would have ended the options there, and a
// bounded run become endless without a sign.
TEST(CommandLineTest, AWordAmongTheOptionsIsRefusedBeforeAnythingConnects) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  StoreSampleAlarms(db);
  const std::string at_word =
      ": options end at the first argument that is not an option, and the arguments from "
      "there on would be ignored\n";
  const std::string after_dashes =
      ": options end at \"--\", and the arguments after it would be ignored\n";
  struct Case {
    std::vector<std::string> arguments;
    std::string line;
  };
  const Case cases[] = {
      {{"-element", "SMF/SZ_01", "AMF/AZ_07", "-count", "100", "-progress", "1"},
       "unexpected argument \"AMF/AZ_07\"" + at_word},
      {{"-prepare-once", "true", "-count", "5"}, "unexpected argument \"true\"" + at_word},
      {{"-count", "5", "extra-arg"}, "unexpected argument \"extra-arg\"" + at_word},
      {{"extra-arg", "-count", "5"}, "unexpected argument \"extra-arg\"" + at_word},
      {{"-count", "5", "--", "-progress", "1"}, "unexpected argument \"-progress\"" + after_dashes},
  };
  CuttingProxy proxy(Sandbox()->port, /*seed=*/1, /*cut_one_in=*/0);
  ASSERT_NE(proxy.port(), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto robot = RobotWith(db, c.arguments, {{"ROBOT_DB_PORT", std::to_string(proxy.port())}});
    ASSERT_TRUE(robot->WaitEnd()) << "still running";
    EXPECT_EQ(robot->ExitCode(), 2);
    EXPECT_EQ(robot->Err().substr(0, c.line.size() + kUsageStart.size()), c.line + kUsageStart);
    EXPECT_EQ(robot->Out(), "");
  }
  EXPECT_EQ(proxy.Connections(), 0);
  EXPECT_EQ(Count(db, "ne_type = 'SMF' AND ne_id = 'SZ_01' AND alarm_seq > 3"), 0)
      << "a copy was made";
}

// -c alone keeps the rule that what follows a word is ignored: the plain replay runs.
TEST(CommandLineTest, AWordAfterTheSettingsPathAloneIsStillIgnored) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  StoreSampleAlarms(db);
  auto robot = RobotWith(db, {"-c", "conf/client_robot.json", "extra-arg", "-x"});
  ReplayUntil(*robot, db, 4, 10);
}

TEST(CommandLineTest, VersionIsWrittenOnStandardOutputWithStatusZero) {
  for (const char* option : {"-version", "--version"}) {
    SCOPED_TRACE(option);
    // Nothing listens on the database's port: the version needs no database.
    RobotProcess robot({{"ROBOT_DB_PORT", std::to_string(ClosedPort())}},
                       RobotProcess::Streams::kSeparate, "", {CLIENT_ROBOT_BINARY, option});
    ASSERT_TRUE(robot.WaitEnd()) << "still running";
    EXPECT_EQ(robot.ExitCode(), 0);
    EXPECT_EQ(robot.Out(), "client_robot " CLIENT_ROBOT_VERSION "\n");
    EXPECT_EQ(robot.Err(), "");
  }
  RobotProcess short_form({}, RobotProcess::Streams::kSeparate, "", {CLIENT_ROBOT_BINARY, "-v"});
  ASSERT_TRUE(short_form.WaitEnd());
  EXPECT_EQ(short_form.ExitCode(), 2);
  EXPECT_TRUE(short_form.Err().starts_with("flag provided but not defined: -v\n" + kUsageStart))
      << short_form.Err();
}

}  // namespace
}  // namespace client_robot::testing
