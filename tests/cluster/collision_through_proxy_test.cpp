// Several client_robot processes on one element of a Galera cluster, each through
// haproxy as users run them: the proxy sends every connection to one node, where the
// second process finds the first one's claim and is refused before it inserts anything;
// a process of the plain command line, which claims nothing, is found by the run beside
// it in the replicated table, and that run stops the element with status 5.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/copy_checks.h"
#include "support/robot_process.h"

namespace client_robot::testing {
namespace {
// Apart from the failover tests' helpers, which share a unit with these in a unity build.
namespace through_proxy {

// The settings of the cluster that scripts/db-cluster.sh wrote (named by scripts/test.sh in
// ROBOT_TEST_CLUSTER_ENV), or none.
const std::map<std::string, std::string>* ClusterEnv() {
  static const std::optional<std::map<std::string, std::string>> env =
      []() -> std::optional<std::map<std::string, std::string>> {
    const char* file = std::getenv("ROBOT_TEST_CLUSTER_ENV");
    if (file == nullptr || *file == '\0') return std::nullopt;
    std::map<std::string, std::string> values;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) values[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (values["ROBOT_DB_PORT"].empty()) return std::nullopt;
    return values;
  }();
  return env ? &*env : nullptr;
}

// SQL through haproxy with the mariadb client, as the robot's account.
std::string ProxySql(const std::string& sql, const std::string& database = "") {
  char path[] = "/tmp/client_robot_collision_sql_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return "";
  close(fd);
  { std::ofstream(path, std::ios::binary) << sql; }
  const std::string command =
      "mariadb --defaults-file=" + ClusterEnv()->at("ROBOT_TEST_MARIADB_CNF") +
      " --connect-timeout=5 -N -B " + database + " <" + path;
  std::string out;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe != nullptr) {
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = pclose(pipe);
    if (status != 0) ADD_FAILURE() << "mariadb through haproxy failed on: " << sql;
  }
  unlink(path);
  return out;
}

// A database of the test's own on the cluster with the alarm table and three templates.
class ProxiedDatabase {
 public:
  ProxiedDatabase() {
    static std::atomic<int> made{0};
    name_ = "collision_" + std::to_string(getpid()) + "_" + std::to_string(made++);
    ProxySql("DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ +
             "` CHARACTER SET utf8mb4;");
    std::ifstream table(std::string(CLIENT_ROBOT_SOURCE_DIR) + "/sql/alarm.sql");
    const std::string ddl((std::istreambuf_iterator<char>(table)), {});
    ProxySql(ddl + ThreeTemplates(), name_);
  }
  ~ProxiedDatabase() { ProxySql("DROP DATABASE IF EXISTS `" + name_ + "`;"); }
  ProxiedDatabase(const ProxiedDatabase&) = delete;
  ProxiedDatabase& operator=(const ProxiedDatabase&) = delete;

  int64_t Copies() const {
    return Number(ProxySql("SELECT COUNT(*) FROM alarm WHERE alarm_seq > 3;", name_));
  }
  // Copies, and the distinct numbers among them.
  std::pair<int64_t, int64_t> CopiesAndNumbers() const {
    const auto fields = Lines(ProxySql(
        "SELECT COUNT(*), COUNT(DISTINCT alarm_seq) FROM alarm WHERE alarm_seq > 3;", name_));
    std::pair<int64_t, int64_t> result{-1, -1};
    if (fields.size() == 1)
      std::sscanf(fields[0].c_str(), "%ld\t%ld", &result.first, &result.second);
    return result;
  }

  // The built program with `arguments`, pointed at haproxy and this database.
  std::unique_ptr<RobotProcess> Robot(std::vector<std::string> arguments) const {
    const auto& env = *ClusterEnv();
    arguments.insert(arguments.begin(), CLIENT_ROBOT_BINARY);
    return std::make_unique<RobotProcess>(
        std::map<std::string, std::string>{
            {"ROBOT_DB_HOST", env.at("ROBOT_DB_HOST")},
            {"ROBOT_DB_PORT", env.at("ROBOT_DB_PORT")},
            {"ROBOT_DB_USER", env.at("ROBOT_DB_USER")},
            {"ROBOT_DB_NAME", name_},
            {"ROBOT_DB_PASSWORD_FILE", env.at("ROBOT_DB_PASSWORD_FILE")}},
        RobotProcess::Streams::kSeparate, "", arguments);
  }

 private:
  std::string name_;
};

#define REQUIRE_PROXIED_CLUSTER()                                                           \
  do {                                                                                      \
    if (through_proxy::ClusterEnv() == nullptr) {                                           \
      GTEST_SKIP() << "no Galera cluster (scripts/test.sh starts one with "                 \
                      "scripts/db-cluster.sh and names its env in ROBOT_TEST_CLUSTER_ENV)"; \
    }                                                                                       \
  } while (0)

TEST(CollisionThroughProxyTest, SecondProcessIsRefusedAndThePlainOneIsFound) {
  REQUIRE_PROXIED_CLUSTER();
  ProxiedDatabase db;
  auto first = db.Robot({"-rate", "50", "-duration", "120s"});
  ASSERT_TRUE(WaitFor([&] { return db.Copies() > 0; })) << first->Err();

  auto second = db.Robot({"-rate", "50", "-duration", "5s"});
  ASSERT_TRUE(second->WaitEnd()) << "still running";
  EXPECT_EQ(second->ExitCode(), 2) << second->Err();
  EXPECT_NE(second->Err().find("client_robot: element SMF/SZ_01 is already being replayed into "
                               "this database by another client_robot (connection "),
            std::string::npos)
      << second->Err();
  const auto [copies, numbers] = db.CopiesAndNumbers();
  EXPECT_EQ(copies, numbers) << "a number is stored twice";

  // The plain command line claims nothing; the first run finds its numbers in the table.
  auto plain = db.Robot({});
  ASSERT_TRUE(first->WaitEnd()) << "still running: " << first->Err();
  EXPECT_EQ(first->ExitCode(), 5) << first->Err();
  EXPECT_NE(first->Err().find("element SMF/SZ_01: another process is using its numbers ("),
            std::string::npos)
      << first->Err();
  EXPECT_FALSE(plain->Ended()) << plain->Err();
  plain->Stop();
}

}  // namespace through_proxy
}  // namespace
}  // namespace client_robot::testing
