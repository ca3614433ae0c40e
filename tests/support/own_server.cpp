/*
 * Runs a database server of the test's own on the loopback address, through scripts/db-sandbox.sh,
 * with its files in a temporary directory. The constructor makes the directory and picks the port,
 * Start() may replace a chosen port, and the destructor stops the server and deletes the
 * directory. Kill() leaves the directory in place for a later Start(). The SQL calls need a
 * started server.
 */
#include "support/own_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <utility>

#include "support/copy_checks.h"
#include "support/robot_process.h"

namespace client_robot::testing {

sockaddr_in Loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

OwnServer::OwnServer(int port, std::string server_options)
    : OwnServer(port == 0 ? std::function<int()>(FreePort) : std::function<int()>(),
                std::move(server_options)) {
  if (!choose_port_) port_ = port;
}

OwnServer::OwnServer(std::function<int()> choose_port, std::string server_options)
    : choose_port_(std::move(choose_port)), server_options_(std::move(server_options)) {
  char dir_template[] = "/tmp/client_robot_fault_XXXXXX";
  dir_ = mkdtemp(dir_template);
  if (choose_port_) port_ = choose_port_();
}

// Stops the server before its directory goes. The error_code keeps remove_all from throwing out of
// a destructor.
OwnServer::~OwnServer() {
  Script("stop", nullptr);
  std::error_code ignored;
  std::filesystem::remove_all(dir_, ignored);
}

// A free port can be taken by another process before the server binds it, so a chosen port is
// replaced and the start repeated, three attempts in all. After one success the port stays,
// because clients may hold it from Env().
bool OwnServer::Start() {
  for (int attempt = 1;; ++attempt) {
    std::string out;
    if (Script("start", &out)) {
      started_ = true;
      return true;
    }
    const bool taken = out.find("Address already in use") != std::string::npos;
    if (started_ || !choose_port_ || !taken || attempt == 3) {
      ADD_FAILURE() << "db-sandbox.sh start: " << out;
      return false;
    }
    port_ = choose_port_();
  }
}

bool OwnServer::Kill() {
  const std::string pid_text = ReadWhole(dir_ + "/mariadbd.pid");
  if (pid_text.empty()) return false;
  const pid_t pid = std::stoi(pid_text);
  if (kill(pid, SIGKILL) != 0) return false;
  const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
  return WaitFor([&] {
    const std::string state = ReadWhole(stat);
    // A killed process stays in /proc as a zombie until its parent reaps it, so state Z counts as
    // ended. The state follows the last ')', as the command name can hold parentheses: "12 (a) b)
    // Z 1" gives Z.
    const size_t paren = state.rfind(')');
    return state.empty() || (paren != std::string::npos && state.substr(paren + 2, 1) == "Z");
  });
}

std::optional<std::string> OwnServer::TrySql(const std::string& sql) const {
  // The statements go through a file, so the shell does not interpret them; the inner scope closes
  // it before the client reads it.
  const std::string script = dir_ + "/statements.sql";
  { std::ofstream(script, std::ios::binary) << sql; }
  int status = 0;
  std::string out = RunShell("mariadb --defaults-file=" + dir_ +
                                 "/client.cnf --skip-ssl -N -B pexaro_db <" + script + " 2>&1",
                             &status);
  if (status != 0) return std::nullopt;
  return out;
}

std::string OwnServer::Sql(const std::string& sql) const {
  const auto out = TrySql(sql);
  if (!out) ADD_FAILURE() << "mariadb failed on: " << sql;
  return out.value_or("");
}

bool OwnServer::Listens() const {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in address = Loopback(port_);
  const bool connected =
      connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return connected;
}

std::map<std::string, std::string> OwnServer::Env() const {
  return {{"ROBOT_DB_HOST", "127.0.0.1"},
          {"ROBOT_DB_PORT", std::to_string(port_)},
          {"ROBOT_DB_USER", "root"},
          {"ROBOT_DB_NAME", "pexaro_db"},
          {"ROBOT_DB_PASSWORD_FILE", dir_ + "/password"}};
}

int OwnServer::FreePort() {
  const std::string free = RunShell(std::string(CLIENT_ROBOT_SOURCE_DIR) + "/scripts/free-port.sh");
  return free.empty() ? 0 : std::stoi(free);
}

// Given a string, the caller gets the output and judges a failure itself, as Start() must for a
// taken port; given nullptr, a failure fails the test.
bool OwnServer::Script(const std::string& action, std::string* out_of_failure) {
  int status = 0;
  // The options go to the server's command line as the script splits them: words.
  const std::string options =
      server_options_.empty() ? "" : " ROBOT_SANDBOX_SERVER_OPTIONS='" + server_options_ + "'";
  const std::string out =
      RunShell("ROBOT_SANDBOX_DIR=" + dir_ + " ROBOT_SANDBOX_PORT=" + std::to_string(port_) +
                   " ROBOT_SANDBOX_PASSWORD=Fault-Test-Pw" + options + " " +
                   CLIENT_ROBOT_SOURCE_DIR + "/scripts/db-sandbox.sh " + action + " 2>&1",
               &status);
  if (out_of_failure != nullptr) {
    *out_of_failure = out;
  } else if (status != 0) {
    ADD_FAILURE() << "db-sandbox.sh " << action << ": " << out;
  }
  return status == 0;
}

}  // namespace client_robot::testing
