// Encrypted connections against the sandbox MariaDB, whose certificate names
// 127.0.0.1 and localhost and is signed by the sandbox's own CA: every mode logs in
// and replays, an account that requires TLS gets in only with it, and certificates
// that do not check out stop the program before anything is inserted.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "mysql/connection_settings.h"
#include "mysql/database.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing {
namespace {

// The only row in the table when a robot starts, so a later count of 1 means that no copy was
// inserted.
constexpr const char* kTemplate =
    "INSERT INTO alarm (alarm_seq, alarm_id, ne_id, ne_type, alarm_title) "
    "VALUES (7, 'A-tls', 'SZ_01', 'SMF', 'over TLS');";

// A macro and not a function, because FAIL and GTEST_SKIP return from the function they stand in
// and must leave the test itself. REQUIRE_SANDBOX comes first, since the next line dereferences
// Sandbox(). Without a CA the test is skipped on a developer's machine but fails when CI is set,
// so that a broken setup there cannot pass as a skip.
#define REQUIRE_SANDBOX_TLS()                                                         \
  REQUIRE_SANDBOX();                                                                  \
  if (Sandbox()->tls_ca.empty()) {                                                    \
    if (std::getenv("CI") != nullptr) FAIL() << "sandbox without TLS under CI";       \
    GTEST_SKIP() << "sandbox without TLS settings (restart it with scripts/test.sh)"; \
  }

// Filled by position in the tests below. Three of the fields are strings, so a change of their
// order would still compile and silently mix up host, CA and user.
struct Endpoint {
  mysql::TlsMode mode = mysql::TlsMode::kDisabled;
  std::string host = "127.0.0.1";
  std::string ca;
  std::string user;  // empty: the sandbox's usual account
};

// The in-process counterpart of RobotEnv: both turn the same Endpoint into connection settings, so
// a field added to Endpoint has to be handled in both.
std::string Description(const ScratchDatabase& db, const Endpoint& e) {
  const SandboxServer* server = Sandbox();
  mysql::ConnectionSettings settings;
  settings.user = e.user.empty() ? server->user : e.user;
  // Used for e.user as well, so the account that requires TLS must have the same password as the
  // usual one.
  settings.password = server->password;
  settings.address = e.host;
  settings.port = server->port;
  settings.database = db.name();
  settings.tls_mode = e.mode;
  settings.tls_ca = e.ca;
  return settings.Description();
}

std::map<std::string, std::string> RobotEnv(const ScratchDatabase& db, const Endpoint& e) {
  auto env = EnvFor(db);
  env["ROBOT_DB_HOST"] = e.host;
  env["ROBOT_DB_SSL_MODE"] = std::string(mysql::TlsModeName(e.mode));
  env["ROBOT_DB_SSL_CA"] = e.ca;
  if (!e.user.empty()) env["ROBOT_DB_USER"] = e.user;
  return env;
}

// The session's TLS version as the server sees it: empty for a plain session.
std::string ServerSideTlsVersion(mysql::Database& database) {
  auto rows = database.Query("SHOW SESSION STATUS LIKE 'Ssl_version'");
  // Failures come back as text that is neither empty nor a TLS version, so the caller's comparison
  // fails and prints the reason.
  if (!rows) return "query failed: " + rows.error().text();
  auto next = rows->Next();
  if (!next || !*next) return "no row";
  // Column 0 is the variable's name, column 1 its value. The view is copied into a string because
  // the rows end with this function.
  const auto* value = std::get_if<std::string_view>(&rows->Row()[1]);
  return value != nullptr ? std::string(*value) : "not text";
}

TEST(TlsTest, EveryModeLogsInAndReplays) {
  REQUIRE_SANDBOX_TLS();
  const std::string ca = Sandbox()->tls_ca;
  const Endpoint cases[] = {
      {mysql::TlsMode::kDisabled, "127.0.0.1", "", ""},
      {mysql::TlsMode::kRequired, "127.0.0.1", "", ""},
      {mysql::TlsMode::kVerifyCa, "127.0.0.1", ca, ""},
      {mysql::TlsMode::kVerifyIdentity, "127.0.0.1", ca, ""},  // checked as an IP address
      {mysql::TlsMode::kVerifyIdentity, "localhost", ca, ""},  // checked as a name
  };
  for (const Endpoint& e : cases) {
    SCOPED_TRACE(std::string(mysql::TlsModeName(e.mode)) + " " + e.host);
    // A new database for each mode, so that each replay starts from the template's sequence number
    // 7 and not from the copies of the mode before.
    ScratchDatabase scratch;
    scratch.Sql(kTemplate);
    {
      // The inner block closes this connection before the robot starts.
      auto database = mysql::Database::Open(Description(scratch, e));
      ASSERT_TRUE(database.has_value()) << database.error().text();
      const std::string version = ServerSideTlsVersion(**database);
      if (e.mode == mysql::TlsMode::kDisabled) {
        EXPECT_EQ(version, "");
      } else {
        EXPECT_TRUE(version == "TLSv1.2" || version == "TLSv1.3") << version;
      }
    }
    RobotProcess robot(RobotEnv(scratch, e));
    ReplayUntil(robot, scratch, 8, 20);
    EXPECT_EQ(robot.Err(), "");
  }
}

TEST(TlsTest, AccountThatRequiresTlsGetsInOnlyWithIt) {
  REQUIRE_SANDBOX_TLS();
  ScratchDatabase scratch;
  scratch.Sql(kTemplate);
  const std::string user = Sandbox()->tls_user;

  // Only the TLS mode differs from the robot's login further down, whose success shows that the
  // user and password were not the cause of this refusal.
  auto refused = mysql::Database::Open(
      Description(scratch, {mysql::TlsMode::kDisabled, "127.0.0.1", "", user}));
  ASSERT_FALSE(refused.has_value());
  // Only the start is compared, because the server goes on with the client's host.
  EXPECT_TRUE(refused.error().text().starts_with("Error 1045 (28000): Access denied for user '" +
                                                 user + "'"))
      << refused.error().text();

  const Endpoint required{mysql::TlsMode::kRequired, "127.0.0.1", "", user};
  RobotProcess robot(RobotEnv(scratch, required));
  ReplayUntil(robot, scratch, 8, 20);
  EXPECT_EQ(robot.Err(), "");
}

TEST(TlsTest, CertificateThatDoesNotCheckOutStopsTheProgramBeforeAnyInsert) {
  REQUIRE_SANDBOX_TLS();
  const SandboxServer* server = Sandbox();
  struct Case {
    const char* name;
    Endpoint endpoint;
    std::string error;
  };
  const Case cases[] = {
      {"chain from another CA",
       {mysql::TlsMode::kVerifyCa, "127.0.0.1", server->tls_other_ca, ""},
       "tls: certificate verify failed: self-signed certificate in certificate chain"},
      // The resolver takes "127.1" for 127.0.0.1; the certificate does not name it.
      {"host the certificate does not name",
       {mysql::TlsMode::kVerifyIdentity, "127.1", server->tls_ca, ""},
       "tls: certificate verify failed: hostname mismatch"},
      {"CA file without certificates",
       {mysql::TlsMode::kVerifyCa, "127.0.0.1", server->client_conf, ""},
       "tls: cannot load CA file " + server->client_conf + ": no certificate or crl found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase scratch;
    scratch.Sql(kTemplate);
    RobotProcess robot(RobotEnv(scratch, c.endpoint));
    ASSERT_TRUE(robot.WaitEnd()) << "still running";
    EXPECT_EQ(robot.ExitCode(), 2);
    // The line break after the error makes the match reach the end of the line, so extra text
    // behind the message fails the test.
    EXPECT_NE(robot.Err().find("error, " + c.error + "\n"), std::string::npos) << robot.Err();
    EXPECT_NE(robot.Out().find("failed to initialize database, got error " + c.error),
              std::string::npos)
        << robot.Out();
    // The condition "1" holds for every row, so this counts the whole table: the template alone.
    EXPECT_EQ(Count(scratch, "1"), 1) << "something was inserted";
  }
}

}  // namespace
}  // namespace client_robot::testing
