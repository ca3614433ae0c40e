// client_robot replaying into a three-node Galera cluster behind haproxy
// (scripts/db-cluster.sh) while nodes die: the node that serves it is killed with
// SIGKILL and rejoins while the replay goes on; two nodes are killed at once, so that
// the survivor falls out of the primary component until it is made primary again.
// Throughout, the process keeps running, no sequence number is stored twice, every copy
// equals its template, no copy that the client saw committed is missing, and at the end
// every node holds the same alarm table.
//
// The robot reaches haproxy through a relay that only records what the robot sends, so
// that the test knows which inserts were executed at all: an insert whose transaction
// could not even begin is neither sent nor traced.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/copy_checks.h"
#include "support/cutting_proxy.h"
#include "support/robot_process.h"

namespace client_robot::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kNodes = 3;
// Generous bounds for a loaded two-core machine; the figures measured are far lower.
constexpr auto kResumeBound = 20s;

double Seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// The settings that scripts/db-cluster.sh writes to its env file; scripts/test.sh names
// the file in ROBOT_TEST_CLUSTER_ENV.
class Cluster {
 public:
  static const Cluster* Get() {
    static const std::optional<Cluster> cluster = Read();
    return cluster ? &*cluster : nullptr;
  }

  const std::string& Value(const std::string& key) const {
    static const std::string kNone;
    const auto found = values_.find(key);
    return found == values_.end() ? kNone : found->second;
  }
  uint16_t ProxyPort() const { return static_cast<uint16_t>(std::stoi(Value("ROBOT_DB_PORT"))); }
  std::string Node(int n, const std::string& what) const {
    return Value("ROBOT_CLUSTER_NODE" + std::to_string(n) + "_" + what);
  }

  // SQL on node `n` as its administrator (on its socket), or nothing when it fails.
  // Reads are let through on a node outside the primary component too.
  std::optional<std::string> TryNodeSql(int n, const std::string& sql,
                                        const std::string& database = "") const {
    return Client("--defaults-file=" + Node(n, "CNF"),
                  "SET SESSION wsrep_dirty_reads = ON;\n" + sql, database);
  }
  // SQL through haproxy, as the robot's account.
  std::string ProxySql(const std::string& sql, const std::string& database = "") const {
    const auto out = Client("--defaults-file=" + Value("ROBOT_TEST_MARIADB_CNF"), sql, database);
    if (!out) ADD_FAILURE() << "mariadb through haproxy failed on: " << sql;
    return out.value_or("");
  }

  pid_t NodePid(int n) const {
    const std::string text = ReadWhole(Node(n, "PID_FILE"));
    return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
  }

  // SIGKILL to node `n`, then waits until it has gone.
  bool Kill(int n) const {
    const pid_t pid = NodePid(n);
    if (pid <= 0 || kill(pid, SIGKILL) != 0) return false;
    const std::string stat = "/proc/" + std::to_string(pid) + "/stat";
    return WaitFor([&] {
      const std::string state = ReadWhole(stat);
      const size_t paren = state.rfind(')');
      return state.empty() || (paren != std::string::npos && state.substr(paren + 2, 1) == "Z");
    });
  }

  // Node `n` back from its recovered position, or with the whole state of a member;
  // returns once it is synced.
  bool Restart(int n, std::string* output, bool whole = false) const {
    int status = 0;
    *output = RunShell(Value("ROBOT_CLUSTER_RESTART") + " " + std::to_string(n) +
                           (whole ? " whole" : "") + " 2>&1",
                       &status);
    return status == 0;
  }

  // Synced and ready, the state haproxy's check asks for.
  bool Synced(int n) const {
    const auto out = TryNodeSql(
        n,
        "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME IN "
        "('WSREP_LOCAL_STATE', 'WSREP_READY') ORDER BY VARIABLE_NAME;");
    return out && *out == "4\nON\n";
  }
  bool Primary(int n) const {
    const auto out = TryNodeSql(n,
                                "SELECT VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
                                "WHERE VARIABLE_NAME = 'WSREP_CLUSTER_STATUS';");
    return out && *out == "Primary\n";
  }

 private:
  static std::optional<Cluster> Read() {
    const char* file = std::getenv("ROBOT_TEST_CLUSTER_ENV");
    if (file == nullptr || *file == '\0') return std::nullopt;
    Cluster cluster;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
      const size_t eq = line.find('=');
      if (eq != std::string::npos) cluster.values_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    if (cluster.Value("ROBOT_DB_PORT").empty()) return std::nullopt;
    return cluster;
  }

  static std::optional<std::string> Client(const std::string& defaults, const std::string& sql,
                                           const std::string& database) {
    char path[] = "/tmp/client_robot_cluster_sql_XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return std::nullopt;
    close(fd);
    { std::ofstream(path, std::ios::binary) << sql; }
    int status = 0;
    std::string out = RunShell("mariadb " + defaults + " --connect-timeout=2 -N -B " + database +
                                   " <" + path + " 2>/dev/null",
                               &status);
    unlink(path);
    if (status != 0) return std::nullopt;
    return out;
  }

  std::map<std::string, std::string> values_;
};

#define REQUIRE_CLUSTER()                                                                   \
  do {                                                                                      \
    if (Cluster::Get() == nullptr) {                                                        \
      GTEST_SKIP() << "no Galera cluster (scripts/test.sh starts one with "                 \
                      "scripts/db-cluster.sh and names its env in ROBOT_TEST_CLUSTER_ENV)"; \
    }                                                                                       \
  } while (0)

// A database of the test's own on the cluster with the alarm table and three templates;
// dropped when done.
class ClusterDatabase {
 public:
  explicit ClusterDatabase(const Cluster& cluster) : cluster_(cluster) {
    static std::atomic<int> made{0};
    name_ = "cluster_" + std::to_string(getpid()) + "_" + std::to_string(made++);
    cluster_.ProxySql("DROP DATABASE IF EXISTS `" + name_ + "`; CREATE DATABASE `" + name_ +
                      "` CHARACTER SET utf8mb4;");
    std::ifstream table(std::string(CLIENT_ROBOT_SOURCE_DIR) + "/sql/alarm.sql");
    const std::string ddl((std::istreambuf_iterator<char>(table)), {});
    cluster_.ProxySql(ddl + ThreeTemplates(), name_);
  }
  ~ClusterDatabase() { cluster_.ProxySql("DROP DATABASE IF EXISTS `" + name_ + "`;"); }

  const std::string& name() const { return name_; }
  // SQL on node `n`, or nothing while the node does not answer.
  std::optional<std::string> OnNode(int n, const std::string& sql) const {
    return cluster_.TryNodeSql(n, sql, name_);
  }
  SqlRunner Runner(int n) const {
    return [this, n](const std::string& sql) {
      const auto out = OnNode(n, sql);
      if (!out) ADD_FAILURE() << "node " << n << " failed on: " << sql;
      return out.value_or("");
    };
  }

 private:
  const Cluster& cluster_;
  std::string name_;
};

// The alarm_seq of every insert the robot executed, read from what it sent: the first
// value of each COM_STMT_EXECUTE of the 22 values of an insert without a key.
std::set<int64_t> ExecutedSeqs(const std::string& sent) {
  constexpr size_t kValues = 22;
  constexpr size_t kBitmap = (kValues + 7) / 8;
  // command, statement id, flags, iteration count, null bitmap, "types follow", types
  constexpr size_t kFirstValue = 1 + 4 + 1 + 4 + kBitmap + 1 + 2 * kValues;
  std::set<int64_t> seqs;
  const auto byte = [&](size_t at) { return static_cast<uint8_t>(sent[at]); };
  for (size_t at = sent.find('\x17', 4); at != std::string::npos; at = sent.find('\x17', at + 1)) {
    // A command's first packet: its sequence number is 0 and its length fits the data.
    if (byte(at - 1) != 0) continue;
    const size_t length = byte(at - 4) | byte(at - 3) << 8 | byte(at - 2) << 16;
    if (length < kFirstValue + 8 || at + length > sent.size()) continue;
    if (sent.compare(at + 6, 4, std::string("\x01\x00\x00\x00", 4)) != 0) continue;
    if (byte(at + 10 + kBitmap) != 1 || byte(at + 11 + kBitmap) != 0x08) continue;
    int64_t seq = 0;
    for (int i = 7; i >= 0; --i) seq = seq << 8 | byte(at + kFirstValue + i);
    seqs.insert(seq);
  }
  return seqs;
}

// haproxy's statistics as CSV rows of cells, one row a proxy or server.
std::vector<std::vector<std::string>> ProxyStats(const Cluster& cluster) {
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = cluster.Value("ROBOT_CLUSTER_PROXY_SOCKET");
  std::string stats;
  if (fd >= 0 && path.size() < sizeof address.sun_path) {
    path.copy(address.sun_path, path.size());
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        write(fd, "show stat\n", 10) == 10) {
      char buffer[4096];
      for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) stats.append(buffer, got);
    }
  }
  if (fd >= 0) close(fd);
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(stats);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> fields;
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) fields.push_back(cell);
    rows.push_back(std::move(fields));
  }
  return rows;
}

// The node that haproxy forwards the robot's connection to: the one server with a
// current session in haproxy's statistics (the robot is the proxy's only client while a
// test runs); 0 when there is none.
// How many COMMIT statements each node that answers has been sent by its clients. The
// nodes' appliers commit what another node ordered without such a statement.
std::map<int, int64_t> ClientCommits(const Cluster& cluster) {
  std::map<int, int64_t> commits;
  for (int n = 1; n <= kNodes; ++n) {
    const auto out = cluster.TryNodeSql(n,
                                        "SELECT VARIABLE_VALUE FROM information_schema."
                                        "GLOBAL_STATUS WHERE VARIABLE_NAME = 'COM_COMMIT';");
    if (out && !out->empty()) commits[n] = Number(*out);
  }
  return commits;
}

// The node the robot inserts on: the one its copies' COMMITs go to; 0 when that cannot be
// told yet. haproxy's sessions do not tell it: a run with options also keeps a connection
// aside (its claim and the collision watch's reads), which after a failover may sit on
// another node, and haproxy counts a session's bytes only once it has ended.
int RobotNode(const Cluster& cluster) {
  const std::map<int, int64_t> before = ClientCommits(cluster);
  std::this_thread::sleep_for(300ms);
  int node = 0;
  int64_t most = 0;
  int64_t others = 0;
  for (const auto& [n, commits] : ClientCommits(cluster)) {
    const auto was = before.find(n);
    if (was == before.end()) continue;
    const int64_t grown = commits - was->second;
    if (grown > most) {
      others += most;
      most = grown;
      node = n;
    } else {
      others += grown;
    }
  }
  // Between two nodes, or no copies at all: ask again.
  return most > 4 * others ? node : 0;
}

// What each node says of itself and what haproxy's checks make of it, for a failure's
// message: when copies stop, this tells a robot that does not come back from a cluster
// that does not serve.
std::string DescribeCluster(const Cluster& cluster) {
  std::string text = "the cluster now:\n";
  for (int n = 1; n <= kNodes; ++n) {
    const auto state = cluster.TryNodeSql(
        n,
        "SELECT GROUP_CONCAT(CONCAT(VARIABLE_NAME, '=', VARIABLE_VALUE) ORDER BY "
        "VARIABLE_NAME SEPARATOR ' ') FROM information_schema.GLOBAL_STATUS WHERE "
        "VARIABLE_NAME IN ('WSREP_CLUSTER_STATUS', 'WSREP_CLUSTER_SIZE', "
        "'WSREP_LOCAL_STATE_COMMENT', 'WSREP_READY');");
    text += "  node " + std::to_string(n) + ": " + (state ? *state : "does not answer\n");
    const std::string complaint = ReadWhole(cluster.Value("ROBOT_CLUSTER_DIR") + "/check-" +
                                            cluster.Node(n, "PORT") + ".err");
    if (!complaint.empty()) text += "    its last check said: " + complaint;
  }
  // CSV: the status is the 18th cell, the last check's status the 37th.
  for (const auto& fields : ProxyStats(cluster)) {
    if (fields.size() > 36 && fields[0] == "mariadb" && fields[1].starts_with("node")) {
      text += "  haproxy " + fields[1] + ": " + fields[17] + ", last check " + fields[36] + "\n";
    }
  }
  return text;
}

// The checks at the end of a run, with the robot stopped and every node back: the nodes
// hold identical tables, the copies are sound, and every insert the robot executed and
// did not see fail is stored.
void ExpectEndState(const ClusterDatabase& db, const RobotProcess& robot,
                    const CuttingProxy& relay) {
  const std::string checksum = "CHECKSUM TABLE alarm;";
  std::array<std::string, kNodes + 1> sums;
  const bool same = WaitFor(
      [&] {
        for (int n = 1; n <= kNodes; ++n) sums[n] = db.OnNode(n, checksum).value_or("?");
        return sums[1] != "?" && sums[1] == sums[2] && sums[2] == sums[3];
      },
      60s);
  EXPECT_TRUE(same) << "the nodes differ:\n" << sums[1] << sums[2] << sums[3];
  const std::string rows = "SELECT COUNT(*), MAX(alarm_seq) FROM alarm;";
  for (int n = 1; n <= kNodes; ++n) {
    EXPECT_EQ(db.OnNode(n, rows).value_or("?"), db.OnNode(1, rows).value_or("?")) << "node " << n;
  }

  const SqlRunner sql = db.Runner(1);
  ExpectCopiesSound(sql);
  ExpectOnlyClientErrorLines(robot.Err());

  std::set<int64_t> stored;
  {
    std::istringstream lines(sql("SELECT alarm_seq FROM alarm WHERE alarm_seq > 3;"));
    for (std::string line; std::getline(lines, line);) stored.insert(std::stoll(line));
  }
  const std::set<int64_t> executed = ExecutedSeqs(relay.ClientBytes());
  const std::set<int64_t> failed = TracedFailedSeqs(robot.Out());
  EXPECT_FALSE(executed.empty()) << "no insert found in what the robot sent";
  int64_t missing = 0;
  int64_t failed_but_stored = 0;
  std::string shown;
  // The last insert was in flight when the robot was stopped: it never saw its outcome.
  const int64_t in_flight = executed.empty() ? 0 : *executed.rbegin();
  for (int64_t seq : executed) {
    if (seq == in_flight) continue;
    if (failed.contains(seq)) {
      if (stored.contains(seq)) ++failed_but_stored;
      continue;
    }
    if (!stored.contains(seq)) {
      if (++missing <= 10) shown += " " + std::to_string(seq);
    }
  }
  EXPECT_EQ(missing, 0) << "inserts the robot saw committed are missing:" << shown;
  for (int64_t seq : stored) {
    EXPECT_TRUE(executed.contains(seq)) << "stored but never sent: " << seq;
    if (!executed.contains(seq)) break;
  }
  std::printf(
      "%zu inserts executed, %zu stored, %zu traced as failed (%lld of them stored all the "
      "same: the commit went through, its answer was lost), %lld connections\n",
      executed.size(), stored.size(), failed.size(), static_cast<long long>(failed_but_stored),
      static_cast<long long>(relay.Connections()));
  PrintErrorCounts(TracedErrors(robot.Out()));
}

int64_t CopiesAbove(const ClusterDatabase& db, int node, int64_t seq) {
  const auto out =
      db.OnNode(node, "SELECT COUNT(*) FROM alarm WHERE alarm_seq > " + std::to_string(seq) + ";");
  return out ? Number(*out) : -1;
}

// The last lines of node `n`'s log.
std::string NodeLogTail(const Cluster& cluster, int n) {
  const std::string log = ReadWhole(cluster.Value("ROBOT_CLUSTER_DIR") + "/node" +
                                    std::to_string(n) + "/error.log");
  size_t from = log.size();
  for (int lines = 0; lines < 12 && from > 0; ++lines) {
    from = log.rfind('\n', from - 1);
    if (from == std::string::npos) {
      from = 0;
      break;
    }
  }
  return log.substr(from);
}

// Every node running and synced, as an operator makes sure before the next test: a node
// that an earlier test left dead is started again, and so is one that is running but has
// not become synced within a minute (seen once on a fresh machine, after a test whose
// survivor gave both rejoining nodes the whole state), with the whole state of the others.
void EnsureWhole(const Cluster& cluster) {
  for (int n = 1; n <= kNodes; ++n) {
    if (cluster.Synced(n)) continue;
    const pid_t pid = cluster.NodePid(n);
    std::string output;
    if (pid <= 0 || kill(pid, 0) != 0) {
      ASSERT_TRUE(cluster.Restart(n, &output)) << output;
    }
    if (WaitFor([&] { return cluster.Synced(n); }, 60s)) continue;
    const std::string stuck = DescribeCluster(cluster) + "node " + std::to_string(n) +
                              "'s log ends:" + NodeLogTail(cluster, n);
    std::printf("node %d is running but not synced after a minute; it is started again\n%s\n", n,
                stuck.c_str());
    ASSERT_TRUE(cluster.Kill(n)) << "node " << n << " could not be killed\n" << stuck;
    ASSERT_TRUE(cluster.Restart(n, &output, /*whole=*/true)) << output << "\n" << stuck;
    ASSERT_TRUE(WaitFor([&] { return cluster.Synced(n); }, 60s))
        << "node " << n << " not synced after it was started again\n"
        << stuck << "\nand then:\n"
        << DescribeCluster(cluster) << "node " << n << "'s log ends:" << NodeLogTail(cluster, n);
  }
  // A node started again counts for haproxy after its checks have passed twice.
  const auto all_up = [&] {
    int up = 0;
    for (const auto& fields : ProxyStats(cluster)) {
      if (fields.size() > 17 && fields[0] == "mariadb" && fields[1].starts_with("node") &&
          fields[17] == "UP") {
        ++up;
      }
    }
    return up == kNodes;
  };
  ASSERT_TRUE(WaitFor(all_up, 60s)) << "haproxy does not count every node\n"
                                  << DescribeCluster(cluster);
}

std::map<std::string, std::string> RobotEnv(const Cluster& cluster, const ClusterDatabase& db,
                                            const CuttingProxy& relay) {
  return {{"ROBOT_DB_HOST", "127.0.0.1"},
          {"ROBOT_DB_PORT", std::to_string(relay.port())},
          {"ROBOT_DB_USER", cluster.Value("ROBOT_DB_USER")},
          {"ROBOT_DB_NAME", db.name()},
          {"ROBOT_DB_PASSWORD_FILE", cluster.Value("ROBOT_DB_PASSWORD_FILE")}};
}

// Five times: the node serving the robot is killed; copies resume on another node; the
// killed node rejoins from its recovered position while the replay goes on. Run with one
// connection (no option) and with eight copies in flight on it (-pipeline 8): those in
// flight at a kill are in doubt, traced as failed, and the end state counts how many of
// them the table holds.
class GaleraFailoverTest : public ::testing::TestWithParam<int> {};

TEST_P(GaleraFailoverTest, NodeServingTheReplayKilledFiveTimesAndRejoining) {
  REQUIRE_CLUSTER();
  const int pipeline = GetParam();
  std::vector<std::string> command;
  if (pipeline > 0) command = {CLIENT_ROBOT_BINARY, "-pipeline", std::to_string(pipeline)};
  const Cluster& cluster = *Cluster::Get();
  EnsureWhole(cluster);
  if (HasFatalFailure()) return;
  ClusterDatabase db(cluster);
  CuttingProxy relay(cluster.ProxyPort(), /*seed=*/1, /*cut_one_in=*/0);
  ASSERT_NE(relay.port(), 0);
  relay.SetRecording(true);
  RobotProcess robot(RobotEnv(cluster, db, relay), RobotProcess::Streams::kSeparate, "", command);
  ASSERT_TRUE(WaitFor([&] { return CopiesAbove(db, 1, 3) > 0; })) << robot.Err();

  constexpr int kKills = 5;
  std::vector<double> resumes;
  for (int round = 1; round <= kKills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    // The node killed before has rejoined; a kill while the group still settles its
    // membership (a second after the join) has left both survivors outside the primary
    // component. Every node is synced and counted by haproxy first.
    EnsureWhole(cluster);
    if (HasFatalFailure()) return;
    int victim = 0;
    ASSERT_TRUE(WaitFor([&] { return (victim = RobotNode(cluster)) != 0; }))
        << "no node serves the robot";
    const int witness = victim % kNodes + 1;
    // The robot is held while its node is killed and the highest stored sequence number
    // read from a survivor, so that every higher one was stored after the kill.
    ASSERT_FALSE(robot.Ended()) << robot.Err().substr(0, 4000);
    ASSERT_EQ(kill(robot.pid(), SIGSTOP), 0);
    const auto killed_at = Clock::now();
    const bool killed = cluster.Kill(victim);
    // A causal read: it waits until the witness has applied every commit the cluster
    // ordered before it, the dead node's last ones included.
    const auto last =
        db.OnNode(witness, "SET SESSION wsrep_sync_wait = 1; SELECT MAX(alarm_seq) FROM alarm;");
    kill(robot.pid(), SIGCONT);
    ASSERT_TRUE(killed) << "node " << victim << " could not be killed";
    ASSERT_TRUE(last) << "node " << witness << " does not answer";
    const int64_t last_seq = Number(*last);
    const bool resumed =
        WaitFor([&] { return CopiesAbove(db, witness, last_seq) > 0; }, kResumeBound);
    const double resume = Seconds(Clock::now() - killed_at);
    ASSERT_TRUE(resumed) << "copies did not resume after node " << victim << " was killed\n"
                         << DescribeCluster(cluster) << robot.Err().substr(0, 4000);
    resumes.push_back(resume);
    std::printf("kill %d: node %d killed; first new copy %.3f s after the kill\n", round, victim,
                resume);

    std::string restart_output;
    const auto restart_at = Clock::now();
    ASSERT_TRUE(cluster.Restart(victim, &restart_output)) << restart_output;
    const int64_t before = CopiesAbove(db, victim, 3);
    std::printf("        node %d rejoined in %.1f s and holds %lld copies\n", victim,
                Seconds(Clock::now() - restart_at), static_cast<long long>(before));
    // The replay went on during the rejoin, and goes on onto the rejoined node.
    ASSERT_TRUE(WaitFor([&] { return CopiesAbove(db, victim, 3) > before + 5; }))
        << "node " << victim << " does not receive new copies";
    ASSERT_FALSE(robot.Ended()) << robot.Err().substr(0, 4000);
  }
  EXPECT_TRUE(robot.Stop()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  std::printf("copies resumed after each kill in (s):");
  for (double r : resumes) std::printf(" %.3f", r);
  std::printf("\n");
  ExpectEndState(db, robot, relay);
}

INSTANTIATE_TEST_SUITE_P(Pipeline, GaleraFailoverTest, ::testing::Values(0, 8),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return info.param > 0 ? "Pipeline" + std::to_string(info.param)
                                                 : std::string("OneAtATime");
                         });

// Two nodes killed at once: the survivor, which serves the robot, is outside the primary
// component and answers every statement with error 1047 until it is made primary again
// (pc.bootstrap, as an operator would). Meanwhile copies fail, and the robot neither ends
// nor keeps using a connection the server refuses: each 1047 costs it that connection.
// Run with one connection (no option), with four workers inserting at once, and with four
// workers of eight copies in flight each.
struct Connections {
  int workers = 1;
  int pipeline = 0;
};

class GaleraPrimaryComponentTest : public ::testing::TestWithParam<Connections> {};

TEST_P(GaleraPrimaryComponentTest, LostAndRegained) {
  REQUIRE_CLUSTER();
  const int workers = GetParam().workers;
  const int pipeline = GetParam().pipeline;
  std::vector<std::string> command;
  if (workers > 1) command = {CLIENT_ROBOT_BINARY, "-workers", std::to_string(workers)};
  if (pipeline > 0) {
    if (command.empty()) command = {CLIENT_ROBOT_BINARY};
    command.insert(command.end(), {"-pipeline", std::to_string(pipeline)});
  }
  const Cluster& cluster = *Cluster::Get();
  EnsureWhole(cluster);
  if (HasFatalFailure()) return;
  ClusterDatabase db(cluster);
  CuttingProxy relay(cluster.ProxyPort(), /*seed=*/1, /*cut_one_in=*/0);
  ASSERT_NE(relay.port(), 0);
  relay.SetRecording(true);
  RobotProcess robot(RobotEnv(cluster, db, relay), RobotProcess::Streams::kSeparate, "", command);
  ASSERT_TRUE(WaitFor([&] { return CopiesAbove(db, 1, 3) > 0; })) << robot.Err();

  int survivor = 0;
  ASSERT_TRUE(WaitFor([&] { return (survivor = RobotNode(cluster)) != 0; }))
      << "no node serves the robot";
  std::vector<int> victims;
  for (int n = 1; n <= kNodes; ++n) {
    if (n != survivor) victims.push_back(n);
  }
  for (int n : victims) ASSERT_TRUE(cluster.Kill(n)) << "node " << n << " could not be killed";
  ASSERT_TRUE(WaitFor([&] { return !cluster.Primary(survivor); }, 30s))
      << "node " << survivor << " stayed primary alone";
  const std::string before_loss = robot.Out();
  const int64_t connections_at_loss = relay.Connections();
  const int64_t stored_at_loss = CopiesAbove(db, survivor, 3);
  ASSERT_GE(stored_at_loss, 0);

  // The robot goes on trying, on new connections.
  EXPECT_TRUE(WaitFor([&] {
    return robot.Ended() || relay.Connections() >= connections_at_loss + 20;
  })) << relay.Connections() - connections_at_loss
      << " connections since the loss";
  ASSERT_FALSE(robot.Ended()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  EXPECT_EQ(CopiesAbove(db, survivor, 3), stored_at_loss)
      << "copies stored without a primary component";
  int64_t refused = 0;
  for (const std::string& error : TracedErrors(robot.Out().substr(before_loss.size()))) {
    if (error.find("Error 1047") != std::string::npos) ++refused;
  }
  // Each worker may be refused once on the connection it held when the loss came, once for
  // each copy it had in flight there.
  EXPECT_LE(refused, relay.Connections() - connections_at_loss + workers * std::max(1, pipeline))
      << "more statements refused with 1047 than connections made: a refused connection was "
         "used again";

  const int64_t last_seq =
      Number(db.OnNode(survivor, "SELECT MAX(alarm_seq) FROM alarm;").value_or(""));
  const auto bootstrap_at = Clock::now();
  ASSERT_TRUE(
      cluster.TryNodeSql(survivor, "SET GLOBAL wsrep_provider_options = 'pc.bootstrap=YES';"));
  const bool resumed = WaitFor([&] { return CopiesAbove(db, survivor, last_seq) > 0; }, kResumeBound);
  ASSERT_TRUE(resumed) << "copies did not resume on the primary component regained\n"
                       << DescribeCluster(cluster) << robot.Err().substr(0, 4000);
  std::printf(
      "no primary component for %lld connections (%lld inserts refused with 1047); copies "
      "resumed %.3f s after node %d was made primary\n",
      static_cast<long long>(relay.Connections() - connections_at_loss),
      static_cast<long long>(refused), Seconds(Clock::now() - bootstrap_at), survivor);

  // The two killed nodes rejoin at once while the replay goes on, each with the whole state
  // of the survivor: a node killed as the survivor lost its primary component may have
  // committed a write set that the survivor rolled back, and the survivor's history, made
  // primary again, went on without it. From its own position such a node would keep that
  // row for ever (seen once: one row more on a rejoined node, and checksums that differ).
  std::string outputs[2];
  bool restarted[2] = {false, false};
  {
    std::thread second([&] { restarted[1] = cluster.Restart(victims[1], &outputs[1], true); });
    restarted[0] = cluster.Restart(victims[0], &outputs[0], true);
    second.join();
  }
  ASSERT_TRUE(restarted[0]) << outputs[0];
  ASSERT_TRUE(restarted[1]) << outputs[1];
  const int64_t on_rejoined = CopiesAbove(db, victims[0], 3);
  EXPECT_TRUE(WaitFor([&] { return CopiesAbove(db, victims[0], 3) > on_rejoined + 5; }))
      << "the rejoined nodes receive no new copies";
  ASSERT_FALSE(robot.Ended()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  EXPECT_TRUE(robot.Stop()) << "client_robot ended:\n" << robot.Err().substr(0, 4000);
  ExpectEndState(db, robot, relay);
}

INSTANTIATE_TEST_SUITE_P(Workers, GaleraPrimaryComponentTest,
                         ::testing::Values(Connections{1, 0}, Connections{4, 0},
                                           Connections{4, 8}),
                         [](const ::testing::TestParamInfo<Connections>& info) {
                           return "Workers" + std::to_string(info.param.workers) +
                                  (info.param.pipeline > 0
                                       ? "Pipeline" + std::to_string(info.param.pipeline)
                                       : std::string());
                         });

}  // namespace
}  // namespace client_robot::testing
