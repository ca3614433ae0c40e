/*
 * Gives tests a shared MariaDB server and databases of their own on it. The server's settings are
 * read from the environment once and kept for the life of the process; AdminSql passes statements
 * to the mariadb client through a shell, and ScratchDatabase uses it to create, fill and drop its
 * database. Without a sandbox Sandbox() gives nullptr, and AdminSql fails the test.
 */
#include "support/sandbox.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <random>
#include <sstream>

namespace client_robot::testing {
namespace {

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  // A variable that is set but empty counts as unset.
  return value != nullptr && *value != '\0' ? value : fallback;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one added
      // and the quoting opened again: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::optional<SandboxServer> LoadSandbox() {
  const char* conf = std::getenv("ROBOT_TEST_MARIADB_CNF");
  const char* password_file = std::getenv("ROBOT_DB_PASSWORD_FILE");
  // These two variables decide whether there is a sandbox; the others have fallbacks.
  if (conf == nullptr || password_file == nullptr) return std::nullopt;
  SandboxServer server;
  server.host = EnvOr("ROBOT_DB_HOST", "127.0.0.1");
  server.port = static_cast<uint16_t>(std::stoi(EnvOr("ROBOT_DB_PORT", "33066")));
  server.user = EnvOr("ROBOT_DB_USER", "root");
  server.database = EnvOr("ROBOT_DB_NAME", "pexaro_db");
  server.password = ReadFile(password_file);
  server.client_conf = conf;
  server.tls_ca = EnvOr("ROBOT_TEST_TLS_CA", "");
  server.tls_other_ca = EnvOr("ROBOT_TEST_TLS_OTHER_CA", "");
  server.tls_user = EnvOr("ROBOT_TEST_TLS_USER", "");
  server.mysql8_user = EnvOr("ROBOT_TEST_MYSQL8_USER", "");
  return server;
}

}  // namespace

const SandboxServer* Sandbox() {
  // Loaded at the first call, so later changes to the environment have no effect here. The pointer
  // stays valid until the process exits.
  static const std::optional<SandboxServer> server = LoadSandbox();
  return server ? &*server : nullptr;
}

std::string AdminSql(const std::string& sql, const std::string& database, bool report_failure,
                     const std::string& user) {
  const SandboxServer* server = Sandbox();
  if (server == nullptr) {
    ADD_FAILURE() << "AdminSql without a sandbox";
    return {};
  }
  // The statements go through a file so that no quoting of SQL is needed.
  char script[] = "/tmp/client_robot_sql_XXXXXX";
  const int fd = mkstemp(script);
  if (fd < 0) {
    ADD_FAILURE() << "mkstemp failed";
    return {};
  }
  if (write(fd, sql.data(), sql.size()) != static_cast<ssize_t>(sql.size())) {
    ADD_FAILURE() << "cannot write " << script;
  }
  close(fd);
  // Without TLS: on loopback it only adds to each call's processor time (74 ms instead of
  // 31 ms for the client alone), and tests poll with such calls while others run.
  std::string command =
      "mariadb --defaults-file=" + ShellQuote(server->client_conf) + " --skip-ssl -N -B";
  if (!user.empty()) command += " --user=" + ShellQuote(user);
  if (!database.empty()) command += " " + ShellQuote(database);
  // Standard error joins the output, so the client's message appears in the failure text, and also
  // in the result when `report_failure` is false.
  command += " <" + ShellQuote(script) + " 2>&1";
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe != nullptr) {
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  }
  const int status = pipe != nullptr ? pclose(pipe) : -1;
  // Removed only after pclose has waited for the client, which reads its statements from this
  // file.
  unlink(script);
  if (status != 0 && report_failure)
    ADD_FAILURE() << "mariadb client failed on: " << sql << "\n" << output;
  return output;
}

ScratchDatabase::ScratchDatabase() {
  static std::atomic<int> counter{0};
  std::random_device random;
  // The process id separates test processes running at once, the counter separates objects within
  // one process, and the random part guards against leftovers under a reused process id.
  name_ = "crtest_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
          std::to_string(random() % 100000);
  AdminSql("CREATE DATABASE `" + name_ + "` CHARACTER SET utf8mb4;");
  AdminSql(ReadFile(std::string(CLIENT_ROBOT_SOURCE_DIR) + "/sql/alarm.sql"), name_);
}

ScratchDatabase::~ScratchDatabase() {
  // A session still holding a lock on the table fails the drop after a minute instead of
  // holding the test for ever.
  if (Sandbox() != nullptr) {
    // Skipped without a sandbox, where AdminSql would add a failure of its own.
    AdminSql("SET SESSION lock_wait_timeout = 60; DROP DATABASE IF EXISTS `" + name_ + "`;");
  }
}

std::string ScratchDatabase::Description() const {
  const SandboxServer* server = Sandbox();
  return server->user + ":" + server->password + "@tcp(" + server->host + ":" +
         std::to_string(server->port) + ")/" + name_ + "?charset=utf8mb4&parseTime=True&loc=Local";
}

}  // namespace client_robot::testing
