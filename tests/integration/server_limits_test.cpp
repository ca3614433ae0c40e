// client_robot against what the server allows and against a database gone for seconds:
// a run on more connections than the account may hold stops before copying, naming the
// figures; a run whose database stops answering says so once, says when it answers
// again, and does not dial at full speed meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/copy_checks.h"
#include "support/cutting_proxy.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing {
namespace {

using namespace std::chrono_literals;

// A login of the sandbox allowed into one scratch database and limited to `connections`
// open at once; dropped when destroyed.
class LimitedUser {
 public:
  LimitedUser(const ScratchDatabase& db, int connections)
      : name_("limited_" + std::to_string(getpid())) {
    AdminSql("DROP USER IF EXISTS '" + name_ + "'@'%'; CREATE USER '" + name_ +
             "'@'%' IDENTIFIED BY '" + kPassword + "' WITH MAX_USER_CONNECTIONS " +
             std::to_string(connections) + "; GRANT ALL ON `" + db.name() + "`.* TO '" + name_ +
             "'@'%';");
  }
  ~LimitedUser() { AdminSql("DROP USER IF EXISTS '" + name_ + "'@'%';"); }
  LimitedUser(const LimitedUser&) = delete;
  LimitedUser& operator=(const LimitedUser&) = delete;

  std::map<std::string, std::string> Env() const {
    return {{"ROBOT_DB_USER", name_}, {"ROBOT_DB_PASSWORD", kPassword}};
  }

  // Applies to logins from now on; connections already open stay.
  void SetLimit(int connections) const {
    AdminSql("ALTER USER '" + name_ + "'@'%' WITH MAX_USER_CONNECTIONS " +
             std::to_string(connections) + ";");
  }
  // The ids of the account's open connections.
  std::vector<std::string> Connections() const {
    return Lines(AdminSql("SELECT id FROM information_schema.PROCESSLIST WHERE user = '" + name_ +
                          "' ORDER BY id;"));
  }

 private:
  static constexpr const char* kPassword = "Limited-pw-3";
  std::string name_;
};

// Lines of `text` that contain `part`.
std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
  std::vector<std::string> found;
  for (const std::string& line : Lines(text)) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

// The account may hold five connections: three workers fit exactly (the start-up
// connection is one of them, and the run holds two beside them for its element claim and
// watch), a fourth stops the run before any copy with status 2.
TEST(ServerLimitsTest, WorkersBeyondTheAccountsLimitStopBeforeAnyCopy) {
  REQUIRE_SANDBOX();
  struct Case {
    int workers;
    int status;
    int64_t stored;
  };
  for (const Case& c : {Case{3, 0, 30}, Case{4, 2, 0}}) {
    SCOPED_TRACE("-workers " + std::to_string(c.workers));
    ScratchDatabase db;
    db.Sql(ThreeTemplates());
    const LimitedUser user(db, 5);
    auto robot = RobotWith(db, {"-workers", std::to_string(c.workers), "-count", "30"}, user.Env());
    ASSERT_TRUE(robot->WaitEnd()) << robot->Err();
    EXPECT_EQ(robot->ExitCode(), c.status) << robot->Err();
    EXPECT_EQ(Count(db, "alarm_seq > 3"), c.stored);
    if (c.status == 2) {
      EXPECT_NE(robot->Err().find("client_robot: -workers 4 needs 6 database connections (2 of "
                                  "them for the element claim and watch), but the server has "
                                  "room for 5 (max_user_connections 5 for this account, 1 open "
                                  "including this run's own); use -workers 3 or fewer, or raise "
                                  "max_user_connections\n"),
                std::string::npos)
          << robot->Err();
    } else {
      EXPECT_EQ(robot->Err().find("room for"), std::string::npos) << robot->Err();
    }
  }
}

// Someone takes the account's connections while a run goes on: its limit lowered to one
// and one of the run's two workers' connections ended (the run holds two more, for its
// element claim and watch). The worker that lost it is refused (1226)
// each time it dials, and waits longer each time instead of dialling at full speed (which
// failed thousands of copies a second); the other worker's copies go on, and a refusal is
// no outage. Given back its room, the run holds two connections again.
TEST(ServerLimitsTest, LoginsRefusedAtTheLimitMidRunAreRetriedWithGrowingPauses) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(ThreeTemplates());
  const LimitedUser user(db, 5);
  auto robot = RobotWith(db, {"-workers", "2", "-duration", "120s", "-progress", "1"}, user.Env());
  ASSERT_TRUE(WaitFor([&] { return robot->Ended() || user.Connections().size() == 4; }))
      << robot->Err();
  ASSERT_FALSE(robot->Ended()) << robot->Err();

  user.SetLimit(1);
  AdminSql("KILL CONNECTION " + user.Connections()[0] + ";");
  const int64_t stored = Count(db, "alarm_seq > 3");
  // The refusals last for seconds; copies keep arriving on the connection left.
  std::this_thread::sleep_for(2s);
  EXPECT_TRUE(WaitFor([&] { return Count(db, "alarm_seq > 3") > stored + 100; })) << robot->Err();
  user.SetLimit(5);
  EXPECT_TRUE(WaitFor([&] { return robot->Ended() || user.Connections().size() == 4; }))
      << robot->Err();
  ASSERT_TRUE(robot->Stop()) << "client_robot ended:\n" << robot->Err();
  ASSERT_TRUE(robot->WaitEnd());
  const std::string err = robot->Err();

  const std::string refused = "\n    server error 1226: ";
  const size_t at = err.find(refused);
  ASSERT_NE(at, std::string::npos) << err;
  const int64_t refusals = std::stoll(err.substr(at + refused.size()));
  std::printf("%lld logins refused at the limit over some 2 s\n", static_cast<long long>(refusals));
  EXPECT_LT(refusals, 60) << err;
  const size_t first = err.find('\n', at + 1) + 1;
  EXPECT_TRUE(err.substr(first).starts_with("      first: Error 1226 (42000): User '")) << err;
  EXPECT_EQ(err.find("cannot be reached"), std::string::npos) << err;
}

// The relay to the database shut down for seconds under two unpaced workers: one line
// when copies begin to fail, with the reason, one when the database answers again; the
// workers pause between dials (without that, thousands of copies fail each second); the
// summary gives the first reason of the failed dials.
TEST(ServerLimitsTest, OutageIsToldOnceEachWayAndDialsBackOff) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(ThreeTemplates());
  CuttingProxy relay(Sandbox()->port, /*seed=*/1, /*cut_one_in=*/0);
  ASSERT_NE(relay.port(), 0);
  auto robot = RobotWith(db, {"-workers", "2", "-duration", "120s", "-progress", "1"},
                         {{"ROBOT_DB_PORT", std::to_string(relay.port())}});
  ASSERT_TRUE(WaitFor([&] { return robot->Ended() || Count(db, "alarm_seq > 3") > 0; }))
      << robot->Err();

  const std::string gone = "copies failing: the database cannot be reached: ";
  ASSERT_TRUE(relay.SetListening(false));
  ASSERT_TRUE(WaitFor([&] {
    return robot->Ended() || robot->Err().find(gone) != std::string::npos;
  })) << robot->Err();
  // The outage itself: the workers keep trying all along.
  std::this_thread::sleep_for(2s);
  ASSERT_TRUE(relay.SetListening(true));
  const std::string back = "the database answers again after ";
  ASSERT_TRUE(WaitFor([&] {
    return robot->Ended() || robot->Err().find(back) != std::string::npos;
  })) << robot->Err();
  ASSERT_TRUE(robot->Stop()) << "client_robot ended:\n" << robot->Err();
  ASSERT_TRUE(robot->WaitEnd());
  const std::string err = robot->Err();

  const auto gone_lines = LinesWith(err, gone);
  ASSERT_EQ(gone_lines.size(), 1u) << err;
  // The copies lost with the relay's connections may come first: the reason is the dial's
  // or, when a cut connection was the first to fail, what it met.
  EXPECT_NE(gone_lines[0].find("[ERROR]"), std::string::npos) << gone_lines[0];
  const auto back_lines = LinesWith(err, back);
  ASSERT_EQ(back_lines.size(), 1u) << err;
  EXPECT_NE(back_lines[0].find("[INFO]"), std::string::npos) << back_lines[0];
  // "... after 2.3 s; 14 copies failed meanwhile": each worker dials a few times a second
  // at most once its pauses have grown, so some tens over two seconds and more; a worker
  // dialling without pause fails thousands.
  const size_t count_at = back_lines[0].find(" s; ") + 4;
  const int64_t failed = std::stoll(back_lines[0].substr(count_at));
  std::printf("%s\n", back_lines[0].substr(back_lines[0].find(back)).c_str());
  EXPECT_GE(failed, 2) << back_lines[0];
  EXPECT_LT(failed, 100) << back_lines[0];

  const std::string refused = "    dial failed: ";
  const size_t dial = err.find("\n" + refused);
  ASSERT_NE(dial, std::string::npos) << err;
  const size_t first = err.find('\n', dial + 1) + 1;
  EXPECT_EQ(err.substr(first, err.find('\n', first) - first),
            "      first: dial tcp 127.0.0.1:" + std::to_string(relay.port()) +
                ": connect: Connection refused")
      << err;
}

}  // namespace
}  // namespace client_robot::testing
