// client_robot under server faults: the server killed and started again, connections
// cut under it by a proxy, the alarm table taken away and given back. Throughout, the
// process keeps running, copies resume by themselves, no sequence number is stored
// twice and every stored copy equals its template. Each fault runs twice: on plain
// connections and on TLS connections (VERIFY_IDENTITY against the sandbox's CA).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/copy_checks.h"
#include "support/cutting_proxy.h"
#include "support/own_server.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Copies resume this soon after the server answers again (the figure measured is far lower).
constexpr auto kResumeBound = 10s;

// A free even port inside the system's ephemeral range, like the default 33066: the
// kind of port that connect() hands out as a source port first, so that a dial made
// while the server is down can come out connected to itself. Ports from bind() are odd.
int EvenEphemeralPort() {
  int low = 32768;
  int high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  std::srand(static_cast<unsigned>(getpid()));
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = (low + std::rand() % (high - low)) & ~1;
    if (port < low) continue;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(port);
    const bool free = bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

// Waits until `copies` exceeds `above`; the time taken, or nothing after kChildPatience.
std::optional<Clock::duration> TimeUntilMore(const std::function<int64_t()>& copies,
                                             int64_t above) {
  const auto start = Clock::now();
  if (!WaitFor([&] { return copies() > above; })) return std::nullopt;
  return Clock::now() - start;
}

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// The parameter: TLS on.
class FaultTest : public ::testing::TestWithParam<bool> {
 protected:
  // `env` with the TLS settings of the run, the server's certificate checked fully.
  std::map<std::string, std::string> WithTls(std::map<std::string, std::string> env,
                                             const std::string& ca) const {
    if (GetParam()) {
      env["ROBOT_DB_SSL_MODE"] = "VERIFY_IDENTITY";
      env["ROBOT_DB_SSL_CA"] = ca;
    }
    return env;
  }
};

// The cases that kill and start a MariaDB of their own. scripts/test.sh runs them in one
// build only (the sanitizer build where there is one): most of their processor time is
// the server's, which a second build would spend again for nothing of its own.
class ServerRestartTest : public FaultTest {};

std::string TlsOrPlain(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Tls" : "Plain";
}
INSTANTIATE_TEST_SUITE_P(Connections, FaultTest, ::testing::Bool(), TlsOrPlain);
INSTANTIATE_TEST_SUITE_P(Connections, ServerRestartTest, ::testing::Bool(), TlsOrPlain);

TEST_P(ServerRestartTest, ServerKilledAndStartedAgainFiveTimes) {
  REQUIRE_SANDBOX();
  OwnServer server;
  ASSERT_TRUE(server.Start());
  const SqlRunner sql = [&](const std::string& text) { return server.Sql(text); };
  sql(ThreeTemplates());

  RobotProcess robot(WithTls(server.Env(), server.CaFile()));
  const auto copies = [&] { return Copies(sql); };
  ASSERT_TRUE(TimeUntilMore(copies, 0)) << "no copies at all:\n" << robot.Err();

  constexpr int kRestarts = 5;
  for (int restart = 1; restart <= kRestarts; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    ASSERT_TRUE(TimeUntilMore(copies, Copies(sql) + 5)) << "no copies arriving";
    // The robot is held while the highest id is read and the server killed, so that
    // every row with a higher id was inserted after the restart.
    ASSERT_FALSE(robot.Ended()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
    ASSERT_GT(robot.pid(), 0);
    ASSERT_EQ(kill(robot.pid(), SIGSTOP), 0);
    const int64_t last_id = Number(sql("SELECT MAX(id) FROM alarm;"));
    const bool killed = server.Kill();
    kill(robot.pid(), SIGCONT);
    ASSERT_TRUE(killed);

    bool started = false;
    std::thread starter([&] { started = server.Start(); });
    const bool listens = WaitFor([&] { return server.Listens(); }, 120s);
    const auto answered = Clock::now();
    const std::string newer = "SELECT COUNT(*) FROM alarm WHERE id > " + std::to_string(last_id);
    const bool resumed = listens && WaitFor([&] {
                           const auto count = server.TrySql(newer);
                           return count && Number(*count) > 0;
                         });
    const auto resume_time = Clock::now() - answered;
    starter.join();
    ASSERT_TRUE(started && listens) << "server did not start again";
    ASSERT_TRUE(resumed) << "copies never resumed\n" << robot.Err().substr(0, 4000);
    EXPECT_LT(resume_time, kResumeBound);
    std::printf("restart %d: copies resumed %.3f s after the server accepted connections\n",
                restart, Seconds(resume_time));
    ASSERT_FALSE(robot.Ended()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  }
  EXPECT_TRUE(robot.Stop()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  std::printf("%d restarts survived, %lld copies stored\n", kRestarts,
              static_cast<long long>(Copies(sql)));
  ExpectCopiesSound(sql);
  ExpectOnlyClientErrorLines(robot.Err());
  PrintErrorCounts(TracedErrors(robot.Out()));
}

// The server stopped for seconds on an even port of the ephemeral range while the robot
// dials it thousands of times a second, then started again on the same port: the server
// can bind its port, and copies resume.
TEST_P(ServerRestartTest, ServerDownForSecondsOnAnEphemeralPortAndBack) {
  REQUIRE_SANDBOX();
  constexpr auto kOutage = 6s;
  OwnServer server(EvenEphemeralPort);
  ASSERT_NE(server.port(), 0);
  ASSERT_TRUE(server.Start());
  const SqlRunner sql = [&](const std::string& text) { return server.Sql(text); };
  sql(ThreeTemplates());
  RobotProcess robot(WithTls(server.Env(), server.CaFile()));
  const auto copies = [&] { return Copies(sql); };
  ASSERT_TRUE(TimeUntilMore(copies, 0)) << "no copies at all:\n" << robot.Err();

  ASSERT_TRUE(server.Stop());
  // The outage itself: the robot keeps dialling the closed port all along.
  std::this_thread::sleep_for(kOutage);
  ASSERT_FALSE(robot.Ended()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);

  ASSERT_TRUE(server.Start()) << "the server could not start again on port " << server.port();
  const int64_t stored = Copies(sql);
  const auto resumed = TimeUntilMore(copies, stored);
  ASSERT_TRUE(resumed) << "copies never resumed\n" << robot.Err().substr(0, 4000);
  EXPECT_LT(*resumed, kResumeBound);
  std::printf("port %d down for %.0f s: copies resumed %.3f s after the server was back\n",
              server.port(), Seconds(kOutage), Seconds(*resumed));
  EXPECT_TRUE(robot.Stop()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  ExpectCopiesSound(sql);
  ExpectOnlyClientErrorLines(robot.Err());
}

// Over TLS the proxy sees records, not packets: it cannot find a COMMIT, and its cuts
// before a command drop whole records (a COMMIT's among them).
TEST_P(FaultTest, ConnectionsCutAtRandomMoments) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  const SqlRunner sql = [&](const std::string& text) { return db.Sql(text); };
  sql(ThreeTemplates());

  constexpr int64_t kCuts = 300;
  CuttingProxy proxy(Sandbox()->port, /*seed=*/20261215, /*cut_one_in=*/40);
  ASSERT_NE(proxy.port(), 0);
  auto env = EnvFor(db);
  env["ROBOT_DB_PORT"] = std::to_string(proxy.port());
  RobotProcess robot(WithTls(env, Sandbox()->tls_ca));
  // A failed start-up read ends the generator by design, so cuts begin once it replays.
  ASSERT_TRUE(TimeUntilMore([&] { return Copies(sql); }, 0)) << robot.Err();
  proxy.SetCutting(true);

  const bool enough = WaitFor([&] { return robot.Ended() || proxy.Cuts() >= kCuts; }, 240s);
  proxy.SetCutting(false);
  ASSERT_FALSE(robot.Ended()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  EXPECT_TRUE(enough) << "only " << proxy.Cuts() << " cuts";
  // Once nothing is cut any more, copies keep arriving.
  EXPECT_TRUE(TimeUntilMore([&] { return Copies(sql); }, Copies(sql) + 20))
      << "copies did not resume after the cuts";
  EXPECT_TRUE(robot.Stop()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  std::printf(
      "%lld connections, %lld cut (%lld before a command, %lld in a packet, %lld before "
      "COMMIT), %lld copies stored\n",
      static_cast<long long>(proxy.Connections()), static_cast<long long>(proxy.Cuts()),
      static_cast<long long>(proxy.CutsBeforeCommand()),
      static_cast<long long>(proxy.CutsInPacket()),
      static_cast<long long>(proxy.CutsBeforeCommit()), static_cast<long long>(Copies(sql)));

  ExpectCopiesSound(sql);
  ExpectOnlyClientErrorLines(robot.Err());
  const std::vector<std::string> errors = TracedErrors(robot.Out());
  EXPECT_FALSE(errors.empty()) << "no failure traced";
  PrintErrorCounts(errors);
  int shown = 0;
  for (const std::string& error : errors) {
    // Texts joined with "; " when a rollback failed as well.
    for (size_t at = 0; at <= error.size() && shown < 5;) {
      size_t end = error.find("; ", at);
      if (end == std::string::npos) end = error.size();
      const std::string part = error.substr(at, end - at);
      if (part != "invalid connection" && part != "driver: bad connection" &&
          !part.starts_with("Error ")) {
        ADD_FAILURE() << "trace shows an unexpected error text: " << error;
        ++shown;
      }
      at = end + 2;
    }
  }
}

TEST_P(FaultTest, TableGoneAndBack) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  const SqlRunner sql = [&](const std::string& text) { return db.Sql(text); };
  sql(ThreeTemplates());
  RobotProcess robot(WithTls(EnvFor(db), Sandbox()->tls_ca));
  ASSERT_TRUE(TimeUntilMore([&] { return Copies(sql); }, 5)) << robot.Err();

  sql("RENAME TABLE alarm TO alarm_away;");
  EXPECT_TRUE(WaitFor([&] { return robot.Out().find("doesn't exist") != std::string::npos; }))
      << "failed inserts not traced";
  const int64_t away = Number(sql("SELECT COUNT(*) FROM alarm_away;"));
  ASSERT_FALSE(robot.Ended()) << robot.Err();

  sql("RENAME TABLE alarm_away TO alarm;");
  EXPECT_TRUE(TimeUntilMore([&] { return Copies(sql); }, away - 3 + 5)) << "inserts did not resume";
  EXPECT_TRUE(robot.Stop()) << "client_robot ended:\n" << robot.Err();
  EXPECT_EQ(robot.Err(), "");
  ExpectCopiesSound(sql);
}

// -prepare-once on four workers: each connection keeps the insert prepared; one that
// replaces a connection lost to a restart or a cut prepares it again. The invariants
// are those of the single connection.
std::vector<std::string> PrepareOnceCommand() {
  return {CLIENT_ROBOT_BINARY, "-prepare-once", "-workers=4"};
}

TEST_P(ServerRestartTest, PrepareOnceThroughServerRestarts) {
  REQUIRE_SANDBOX();
  OwnServer server;
  ASSERT_TRUE(server.Start());
  const SqlRunner sql = [&](const std::string& text) { return server.Sql(text); };
  sql(ThreeTemplates());
  RobotProcess robot(WithTls(server.Env(), server.CaFile()), RobotProcess::Streams::kSeparate, "",
                     PrepareOnceCommand());
  const auto copies = [&] { return Copies(sql); };
  ASSERT_TRUE(TimeUntilMore(copies, 0)) << "no copies at all:\n" << robot.Err();
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    ASSERT_TRUE(TimeUntilMore(copies, Copies(sql) + 20)) << "no copies arriving";
    ASSERT_EQ(kill(robot.pid(), SIGSTOP), 0);
    const int64_t last_id = Number(sql("SELECT MAX(id) FROM alarm;"));
    const bool killed = server.Kill();
    kill(robot.pid(), SIGCONT);
    ASSERT_TRUE(killed);
    ASSERT_TRUE(server.Start());
    const std::string newer = "SELECT COUNT(*) FROM alarm WHERE id > " + std::to_string(last_id);
    EXPECT_TRUE(WaitFor([&] {
      const auto count = server.TrySql(newer);
      return count && Number(*count) > 20;
    })) << "copies never resumed\n"
        << robot.Err().substr(0, 4000);
    ASSERT_FALSE(robot.Ended()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  }
  EXPECT_TRUE(robot.Stop()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  ExpectCopiesSound(sql);
  ExpectOnlyClientErrorLines(robot.Err());
  // A lost statement would show as "Unknown prepared statement handler" (1243).
  for (const std::string& error : TracedErrors(robot.Out())) {
    EXPECT_EQ(error.find("1243"), std::string::npos) << error;
  }
}

TEST_P(FaultTest, PrepareOnceThroughCutConnections) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  const SqlRunner sql = [&](const std::string& text) { return db.Sql(text); };
  sql(ThreeTemplates());
  constexpr int64_t kCuts = 150;
  CuttingProxy proxy(Sandbox()->port, /*seed=*/20261216, /*cut_one_in=*/40);
  ASSERT_NE(proxy.port(), 0);
  auto env = EnvFor(db);
  env["ROBOT_DB_PORT"] = std::to_string(proxy.port());
  RobotProcess robot(WithTls(env, Sandbox()->tls_ca), RobotProcess::Streams::kSeparate, "",
                     PrepareOnceCommand());
  ASSERT_TRUE(TimeUntilMore([&] { return Copies(sql); }, 0)) << robot.Err();
  proxy.SetCutting(true);
  const bool enough = WaitFor([&] { return robot.Ended() || proxy.Cuts() >= kCuts; }, 240s);
  proxy.SetCutting(false);
  ASSERT_FALSE(robot.Ended()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  EXPECT_TRUE(enough) << "only " << proxy.Cuts() << " cuts";
  EXPECT_TRUE(TimeUntilMore([&] { return Copies(sql); }, Copies(sql) + 20))
      << "copies did not resume after the cuts";
  EXPECT_TRUE(robot.Stop()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  std::printf("-prepare-once: %lld connections, %lld cut, %lld copies stored\n",
              static_cast<long long>(proxy.Connections()), static_cast<long long>(proxy.Cuts()),
              static_cast<long long>(Copies(sql)));
  ExpectCopiesSound(sql);
  ExpectOnlyClientErrorLines(robot.Err());
  const std::vector<std::string> errors = TracedErrors(robot.Out());
  PrintErrorCounts(errors);
  for (const std::string& error : errors) {
    for (size_t at = 0; at <= error.size();) {
      size_t end = error.find("; ", at);
      if (end == std::string::npos) end = error.size();
      const std::string part = error.substr(at, end - at);
      EXPECT_TRUE(part == "invalid connection" || part == "driver: bad connection" ||
                  (part.starts_with("Error ") && part.find("1243") == std::string::npos))
          << "trace shows an unexpected error text: " << error;
      at = end + 2;
    }
  }
}

// -pipeline 8 on four workers: a restart or a cut breaks connections with copies in
// flight, also between the commands of one write. Those copies are in doubt: failed, never
// sent again, their numbers kept, and counted apart in the summary; the table holds at
// least the copies counted inserted and at most those and the ones in doubt. The summary
// comes at the stop: -progress asks for it, its interval longer than the test.
std::vector<std::string> PipelineCommand() {
  return {CLIENT_ROBOT_BINARY, "-pipeline=8", "-workers=4", "-progress=3600"};
}

// A figure of the summary ("  copies in doubt: 3"), -1 when it is not there.
int64_t PipelinedSummaryFigure(const std::string& err, const std::string& name) {
  const std::string key = "\n  " + name + ": ";
  const size_t at = err.find(key);
  if (at == std::string::npos) return -1;
  return std::stoll(err.substr(at + key.size()));
}

// Standard error holds client error lines, the summary, and the log's lines on outages.
void ExpectOnlyClientErrorSummaryAndOutageLines(const std::string& err) {
  std::string rest;
  for (const std::string& line : Lines(err)) {
    const bool summary = line.starts_with("summary: ") || line.starts_with("  ");
    const bool outage = line.find("]replay.cpp:") != std::string::npos &&
                        (line.find(": copies failing: ") != std::string::npos ||
                         line.find(": the database answers again") != std::string::npos ||
                         line.find(": replay ended: ") != std::string::npos);
    if (!summary && !outage) rest += line + "\n";
  }
  ExpectOnlyClientErrorLines(rest);
}

// The copies in doubt and how many of them the table holds, printed; the bounds checked.
void ExpectStoredWithinDoubt(const std::string& err, int64_t stored) {
  const int64_t inserted = PipelinedSummaryFigure(err, "copies inserted");
  const int64_t in_doubt = PipelinedSummaryFigure(err, "copies in doubt");
  ASSERT_GE(inserted, 0) << err.substr(0, 4000);
  ASSERT_GE(in_doubt, 0) << err.substr(0, 4000);
  EXPECT_LE(inserted, stored);
  EXPECT_LE(stored, inserted + in_doubt);
  std::printf("%lld copies inserted, %lld in doubt of which the table holds %lld\n",
              static_cast<long long>(inserted), static_cast<long long>(in_doubt),
              static_cast<long long>(stored - inserted));
}

TEST_P(ServerRestartTest, PipelineThroughServerRestarts) {
  REQUIRE_SANDBOX();
  OwnServer server;
  ASSERT_TRUE(server.Start());
  const SqlRunner sql = [&](const std::string& text) { return server.Sql(text); };
  sql(ThreeTemplates());
  RobotProcess robot(WithTls(server.Env(), server.CaFile()), RobotProcess::Streams::kSeparate, "",
                     PipelineCommand());
  const auto copies = [&] { return Copies(sql); };
  ASSERT_TRUE(TimeUntilMore(copies, 0)) << "no copies at all:\n" << robot.Err();
  for (int restart = 1; restart <= 2; ++restart) {
    SCOPED_TRACE("restart " + std::to_string(restart));
    ASSERT_TRUE(TimeUntilMore(copies, Copies(sql) + 50)) << "no copies arriving";
    // Killed while copies are in flight: the robot runs on meanwhile.
    ASSERT_TRUE(server.Kill());
    ASSERT_TRUE(server.Start());
    const int64_t before = Copies(sql);
    EXPECT_TRUE(TimeUntilMore(copies, before + 50)) << "copies never resumed\n"
                                                    << robot.Err().substr(0, 4000);
    ASSERT_FALSE(robot.Ended()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  }
  EXPECT_TRUE(robot.Stop()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  ASSERT_TRUE(robot.WaitEnd());
  ExpectCopiesSound(sql);
  ExpectOnlyClientErrorSummaryAndOutageLines(robot.Err());
  ExpectStoredWithinDoubt(robot.Err(), Copies(sql));
  PrintErrorCounts(TracedErrors(robot.Out()));
}

TEST_P(FaultTest, PipelineThroughCutConnections) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  const SqlRunner sql = [&](const std::string& text) { return db.Sql(text); };
  sql(ThreeTemplates());
  constexpr int64_t kCuts = 150;
  CuttingProxy proxy(Sandbox()->port, /*seed=*/20261217, /*cut_one_in=*/40);
  ASSERT_NE(proxy.port(), 0);
  auto env = EnvFor(db);
  env["ROBOT_DB_PORT"] = std::to_string(proxy.port());
  RobotProcess robot(WithTls(env, Sandbox()->tls_ca), RobotProcess::Streams::kSeparate, "",
                     PipelineCommand());
  ASSERT_TRUE(TimeUntilMore([&] { return Copies(sql); }, 0)) << robot.Err();
  proxy.SetCutting(true);
  const bool enough = WaitFor([&] { return robot.Ended() || proxy.Cuts() >= kCuts; }, 240s);
  proxy.SetCutting(false);
  ASSERT_FALSE(robot.Ended()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  EXPECT_TRUE(enough) << "only " << proxy.Cuts() << " cuts";
  EXPECT_TRUE(TimeUntilMore([&] { return Copies(sql); }, Copies(sql) + 20))
      << "copies did not resume after the cuts";
  EXPECT_TRUE(robot.Stop()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  ASSERT_TRUE(robot.WaitEnd());
  std::printf("-pipeline: %lld connections, %lld cut (%lld between commands), %lld stored\n",
              static_cast<long long>(proxy.Connections()), static_cast<long long>(proxy.Cuts()),
              static_cast<long long>(proxy.CutsBetweenCommands()),
              static_cast<long long>(Copies(sql)));
  if (!GetParam()) {
    EXPECT_GT(proxy.CutsBetweenCommands(), 0) << "no write cut between commands";
  }
  ExpectCopiesSound(sql);
  ExpectOnlyClientErrorSummaryAndOutageLines(robot.Err());
  ExpectStoredWithinDoubt(robot.Err(), Copies(sql));
  const std::vector<std::string> errors = TracedErrors(robot.Out());
  PrintErrorCounts(errors);
  for (const std::string& error : errors) {
    EXPECT_TRUE(error == "invalid connection" || error == "driver: bad connection" ||
                (error.starts_with("Error ") && error.find("1243") == std::string::npos))
        << "trace shows an unexpected error text: " << error;
  }
}

// Standard streams closed when the program starts: what it writes for a person (the
// trace, the diagnostic log, the client error lines) never goes into a database
// connection, and a failing insert does not cost a connection.
TEST(ClosedStreamsFaultTest, StandardStreamsClosedNeverReachTheServer) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    RobotProcess::Streams streams;
    // true: templates and an account that may only read, so every insert fails and is
    // traced; false: no alarm to replay, so the program logs one ERROR line and ends.
    bool inserts_refused;
  };
  const Case cases[] = {
      {"standard output closed, inserts refused", RobotProcess::Streams::kOutClosed, true},
      {"standard error closed, no alarm to replay", RobotProcess::Streams::kErrClosed, false},
      {"all three closed, inserts refused", RobotProcess::Streams::kAllClosed, true},
      {"all three closed, no alarm to replay", RobotProcess::Streams::kAllClosed, false},
  };
  constexpr int kRefusedInserts = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase db;
    const std::string reader = "ro_" + db.name();
    auto env = EnvFor(db);
    if (c.inserts_refused) {
      db.Sql(ThreeTemplates());
      AdminSql("DROP USER IF EXISTS '" + reader + "'@'%'; CREATE USER '" + reader +
               "'@'%' IDENTIFIED BY 'read-only'; GRANT SELECT ON `" + db.name() + "`.* TO '" +
               reader + "'@'%';");
      env["ROBOT_DB_USER"] = reader;
      env["ROBOT_DB_PASSWORD"] = "read-only";
    }
    CuttingProxy proxy(Sandbox()->port, /*seed=*/1, /*cut_one_in=*/0);
    ASSERT_NE(proxy.port(), 0);
    proxy.SetRecording(true);
    env["ROBOT_DB_PORT"] = std::to_string(proxy.port());
    RobotProcess robot(env, c.streams);

    auto inserts = [&] {
      const std::string sent = proxy.ClientBytes();
      int64_t count = 0;
      for (size_t at = sent.find("INSERT INTO"); at != std::string::npos;
           at = sent.find("INSERT INTO", at + 1)) {
        ++count;
      }
      return count;
    };
    if (c.inserts_refused) {
      EXPECT_TRUE(WaitFor([&] { return robot.Ended() || inserts() >= kRefusedInserts; }))
          << inserts() << " inserts";
      EXPECT_FALSE(robot.Ended()) << robot.Err();
      // One connection serves every insert; a broken one would be replaced each time.
      EXPECT_LE(proxy.Connections(), 2) << "for " << inserts() << " inserts";
      EXPECT_TRUE(robot.Stop());
      EXPECT_EQ(Count(db, "alarm_seq > 3"), 0);
      AdminSql("DROP USER IF EXISTS '" + reader + "'@'%';");
    } else {
      ASSERT_TRUE(robot.WaitEnd());
      EXPECT_EQ(robot.ExitCode(), 1) << robot.Err();
    }
    if (c.streams == RobotProcess::Streams::kErrClosed) {
      EXPECT_NE(robot.Out().find("record not found"), std::string::npos) << robot.Out();
    }
    const std::string sent = proxy.ClientBytes();
    EXPECT_NE(sent.find("SELECT"), std::string::npos) << "nothing recorded";
    for (std::string_view text : {"\r\n20", "\33[", "[ERROR]", "[mysql]", "record not found"}) {
      EXPECT_EQ(sent.find(text), std::string::npos) << "sent to the server: " << text;
    }
  }
}

}  // namespace
}  // namespace client_robot::testing
