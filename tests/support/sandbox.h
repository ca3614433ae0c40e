#pragma once
// Access to the throwaway MariaDB that scripts/test.sh starts, for integration tests.
//
// scripts/test.sh exports ROBOT_DB_HOST, ROBOT_DB_PORT, ROBOT_DB_USER, ROBOT_DB_NAME,
// ROBOT_DB_PASSWORD_FILE and ROBOT_TEST_MARIADB_CNF (an option file for the mariadb
// command-line client), and ROBOT_TEST_TLS_CA, ROBOT_TEST_TLS_OTHER_CA and
// ROBOT_TEST_TLS_USER for encrypted connections, and ROBOT_TEST_MYSQL8_USER (an account
// under MySQL 8.0's default sql_mode). Without them the integration tests skip, except
// under CI (CI set), where they fail.

#include <cstdint>
#include <cstdlib>
#include <string>

namespace client_robot::testing {

struct SandboxServer {
  std::string host;
  uint16_t port = 0;
  std::string user;
  std::string password;
  std::string database;     // the sandbox's own database (pexaro_db)
  std::string client_conf;  // option file for the mariadb client
  // TLS: the CA that signed the server's certificate (for 127.0.0.1 and localhost),
  // an unrelated CA, and an account with the same password that requires TLS.
  std::string tls_ca;
  std::string tls_other_ca;
  std::string tls_user;
  // An account with the same password whose sessions run under MySQL 8.0's default
  // sql_mode (zero dates refused); empty when the sandbox has none.
  std::string mysql8_user;
};

// The sandbox, or nullptr when the environment does not name one.
const SandboxServer* Sandbox();

// Runs SQL through the mariadb command-line client (not through client_robot's
// own protocol code) and returns its tab-separated output without column names.
// Fails the current test when the client exits non-zero, unless `report_failure` is false.
// `user`, when given, logs in as that account of the sandbox instead (same password).
std::string AdminSql(const std::string& sql, const std::string& database = "",
                     bool report_failure = true, const std::string& user = "");

// A uniquely named database holding the alarm table of sql/alarm.sql, dropped when
// destroyed. Lets integration tests run in parallel without seeing each other.
class ScratchDatabase {
 public:
  ScratchDatabase();
  ~ScratchDatabase();
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  const std::string& name() const { return name_; }
  // Connection description for this database, password in clear.
  std::string Description() const;
  std::string Sql(const std::string& sql) const { return AdminSql(sql, name_); }

 private:
  std::string name_;
};

}  // namespace client_robot::testing

// Skips the test when no sandbox is configured; fails instead under CI.
#define REQUIRE_SANDBOX()                                                        \
  do {                                                                           \
    if (::client_robot::testing::Sandbox() == nullptr) {                         \
      if (std::getenv("CI") != nullptr) FAIL() << "no sandbox MariaDB under CI"; \
      GTEST_SKIP() << "no sandbox MariaDB (run scripts/test.sh)";                \
    }                                                                            \
  } while (0)
