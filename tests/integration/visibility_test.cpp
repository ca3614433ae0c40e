// The visibility options end to end: client_robot runs as a child process with -progress
// and -metrics (and the replay options) against a scratch database of the sandbox
// MariaDB; what it shows is compared with what the table holds.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/prometheus_query.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// SMF/SZ_01 has three templates, alarm_seq 1 to 3: its copies are numbered from 4.
constexpr const char* kElement = "ne_type = 'SMF' AND ne_id = 'SZ_01'";
constexpr int64_t kFirstCopySeq = 4;

void LoadSampleAlarms(const ScratchDatabase& db) {
  db.Sql(ReadWhole(std::string(CLIENT_ROBOT_SOURCE_DIR) + "/sql/sample_alarms.sql"));
}

int64_t Copies(const ScratchDatabase& db) {
  return Count(db, std::string(kElement) + " AND alarm_seq >= " + std::to_string(kFirstCopySeq));
}

size_t Occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// The figure of a summary line "  <name>: <figure>", or -1 when there is none.
int64_t SummaryFigure(const std::string& err, const std::string& name) {
  const std::string key = "\n  " + name + ": ";
  const size_t at = err.find(key);
  if (at == std::string::npos) return -1;
  return std::stoll(err.substr(at + key.size()));
}

// The first and last alarm_seq the summary gives for an element.
std::optional<std::pair<int64_t, int64_t>> SummarySeqs(const std::string& err,
                                                       const std::string& element) {
  std::smatch match;
  const std::regex line("\n  element " + element + ": alarm_seq (\\d+) to (\\d+)\n");
  if (!std::regex_search(err, match, line)) return std::nullopt;
  return std::pair{std::stoll(match[1]), std::stoll(match[2])};
}

// The value of the sample `name` (with its labels, as written) in a scrape.
std::optional<double> Sample(const std::string& scrape, const std::string& name) {
  for (const std::string& line : Lines(scrape)) {
    if (line.starts_with(name + " ")) return std::stod(line.substr(name.size() + 1));
  }
  return std::nullopt;
}

const std::string kInserted =
    R"(client_robot_copies_total{element="SMF/SZ_01",outcome="inserted"})";

std::string MetricsAddress(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// GET /metrics, once it answers.
std::optional<std::string> Scrape(uint16_t port) {
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(5s);
  client.set_read_timeout(5s);
  auto response = client.Get("/metrics");
  if (!response || response->status != 200) return std::nullopt;
  return response->body;
}

TEST(VisibilityTest, ProgressLinesAndTheSummaryOfABoundedRunAgreeWithTheTable) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  LoadSampleAlarms(db);
  auto robot = RobotWith(db, {"-count=400", "-workers=2", "-rate=500", "-progress=0.1"});
  ASSERT_TRUE(robot->WaitEnd()) << "still running";
  ASSERT_EQ(robot->ExitCode(), 0) << robot->Err();
  const std::string err = robot->Err();
  const int64_t copies = Copies(db);

  EXPECT_EQ(SummaryFigure(err, "copies attempted"), 400) << err;
  EXPECT_EQ(SummaryFigure(err, "copies inserted"), copies) << err;
  EXPECT_EQ(SummaryFigure(err, "copies failed"), 0) << err;
  EXPECT_EQ(SummaryFigure(err, "slots let go"), 0) << err;
  const auto seqs = SummarySeqs(err, "SMF/SZ_01");
  ASSERT_TRUE(seqs) << err;
  EXPECT_EQ(seqs->first, kFirstCopySeq);
  EXPECT_EQ(seqs->second, std::stoll(db.Sql("SELECT MAX(alarm_seq) FROM alarm WHERE " +
                                            std::string(kElement) + ";")));
  EXPECT_NE(err.find("\n  behind schedule: p50 "), std::string::npos) << err;
  EXPECT_EQ(Occurrences(err, "summary: "), 1u) << err;

  // The run lasts about 0.8 s: several lines, each in the documented form, all before the
  // summary, their copies adding up to no more than the table holds. On a busy machine the
  // first line may come before the start-up has opened a connection: 0 connections. Each
  // line's rate is over its own interval, which the line shows only to 0.1 s: a line that
  // comes late covers more than 0.1 s and the next one less, and when the late one ends a
  // stall the next one's catching up is counted too much by up to one interval of it.
  const std::regex progress(
      R"(progress: \d+\.\d s, (\d+\.\d) copies/s, (\d+) failed, latency p50 (\d+\.\d\d ms|-) )"
      R"(p99 (\d+\.\d\d ms|-) max (\d+\.\d\d ms|-), [0-2] connections?, )"
      R"(behind schedule p99 (\d+\.\d\d ms|-))");
  int lines = 0;
  double counted = 0;
  double fastest = 0;
  bool after_summary = false;
  for (const std::string& line : Lines(err)) {
    if (line.starts_with("summary: ")) after_summary = true;
    if (!line.starts_with("progress: ")) continue;
    ++lines;
    std::smatch match;
    EXPECT_TRUE(std::regex_match(line, match, progress)) << line;
    EXPECT_FALSE(after_summary) << "progress line after the summary: " << line;
    if (!match.empty()) {
      counted += std::stod(match[1]) * 0.1;
      fastest = std::max(fastest, std::stod(match[1]));
      EXPECT_EQ(match[2], "0") << line;
    }
  }
  EXPECT_GE(lines, 3) << err;
  EXPECT_LE(counted, static_cast<double>(copies) * 1.01 + 1 + fastest * 0.1) << err;
}

// A percentile is the middle of its bucket, which may lie above the largest duration in it:
// each progress line's percentiles stay at or below the largest duration of its own
// interval, not of the run. The first copy takes 0.3 s, which the run's largest keeps; the
// others 20 to 45 ms, spread over several buckets, a few to a line.
TEST(VisibilityTest, ProgressPercentilesNeverExceedTheIntervalsLargestDuration) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  LoadSampleAlarms(db);
  db.Sql(
      "DELIMITER //\n"
      "CREATE TRIGGER slow_copies BEFORE INSERT ON alarm FOR EACH ROW\n"
      "IF NEW.alarm_seq = 4 THEN DO SLEEP(0.3); "
      "ELSE DO SLEEP(0.02 + (NEW.alarm_seq % 7) * 0.0037); END IF//\n"
      "DELIMITER ;\n");
  auto robot = RobotWith(db, {"-count=50", "-progress=0.1"});
  ASSERT_TRUE(robot->WaitEnd()) << "still running";
  ASSERT_EQ(robot->ExitCode(), 0) << robot->Err();
  const std::regex latency(R"(latency p50 (\d+\.\d\d) ms p99 (\d+\.\d\d) ms max (\d+\.\d\d) ms)");
  int lines = 0;
  for (const std::string& line : Lines(robot->Err())) {
    std::smatch match;
    if (!line.starts_with("progress: ") || !std::regex_search(line, match, latency)) continue;
    ++lines;
    const double max = std::stod(match[3]);
    EXPECT_LE(std::stod(match[1]), max) << line;
    EXPECT_LE(std::stod(match[2]), max) << line;
  }
  EXPECT_GE(lines, 3) << robot->Err();
}

TEST(VisibilityTest, TheSummaryGroupsFailedCopiesByServerError) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  LoadSampleAlarms(db);
  db.Sql(
      "DELIMITER //\n"
      "CREATE TRIGGER refuse_9 BEFORE INSERT ON alarm FOR EACH ROW\n"
      "IF NEW.alarm_seq = 9 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'copy 9 refused'; "
      "END IF//\n"
      "DELIMITER ;\n");
  auto robot = RobotWith(db, {"-count=10"});
  ASSERT_TRUE(robot->WaitEnd()) << "still running";
  EXPECT_EQ(robot->ExitCode(), 3) << robot->Err();
  const std::string err = robot->Err();
  EXPECT_EQ(SummaryFigure(err, "copies attempted"), 10) << err;
  EXPECT_EQ(SummaryFigure(err, "copies inserted"), Copies(db)) << err;
  EXPECT_EQ(SummaryFigure(err, "copies failed"), 1) << err;
  EXPECT_NE(err.find("\n    server error 1644: 1\n"), std::string::npos) << err;
  EXPECT_EQ(SummarySeqs(err, "SMF/SZ_01"), (std::pair<int64_t, int64_t>{4, 13})) << err;
}

TEST(VisibilityTest, ASignalEndsTheRunWithOneSummaryOfWhatTheTableHolds) {
  REQUIRE_SANDBOX();
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    ScratchDatabase db;
    LoadSampleAlarms(db);
    auto robot = RobotWith(db, {"-progress=0.1", "-workers=4"});
    ASSERT_TRUE(WaitFor([&] { return robot->Ended() || Copies(db) > 300; }));
    ASSERT_FALSE(robot->Ended()) << robot->Err();
    ASSERT_EQ(kill(robot->pid(), signal_number), 0);
    ASSERT_TRUE(robot->WaitEnd());
    EXPECT_EQ(robot->Signal(), signal_number) << robot->Err();
    const std::string err = robot->Err();
    EXPECT_EQ(Occurrences(err, "summary: "), 1u) << err;
    EXPECT_EQ(SummaryFigure(err, "copies inserted"), Copies(db)) << err;
    EXPECT_EQ(SummaryFigure(err, "copies failed"), 0) << err;
    EXPECT_EQ(err.find("progress: ", err.find("summary: ")), std::string::npos) << err;
  }
}

TEST(VisibilityTest, MetricsAgreeWithTheTableAndShowNoPassword) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  LoadSampleAlarms(db);
  const uint16_t port = ClosedPort();
  auto robot = RobotWith(db, {"-metrics", ":" + std::to_string(port), "-rate=300"});
  ASSERT_TRUE(WaitFor([&] { return robot->Ended() || Copies(db) > 50; }));
  ASSERT_FALSE(robot->Ended()) << robot->Err();

  // A copy is counted once its commit returned: the scrape lies between the table's count
  // before it, less the one copy in flight, and the count after it.
  for (int i = 0; i < 3; ++i) {
    const int64_t before = Copies(db);
    const auto scrape = Scrape(port);
    const int64_t after = Copies(db);
    ASSERT_TRUE(scrape) << robot->Err();
    const auto inserted = Sample(*scrape, kInserted);
    ASSERT_TRUE(inserted) << *scrape;
    EXPECT_GE(*inserted, static_cast<double>(before - 1));
    EXPECT_LE(*inserted, static_cast<double>(after));
    EXPECT_EQ(Sample(*scrape, "client_robot_workers"), 1.0);
    EXPECT_EQ(scrape->find(Sandbox()->password), std::string::npos) << "password in a metric";
  }

  httplib::Client client("127.0.0.1", port);
  EXPECT_EQ(client.Head("/metrics")->status, 200);
  EXPECT_EQ(client.Post("/metrics", "", "text/plain")->status, 405);
  EXPECT_EQ(client.Get("/")->status, 404);

  const auto scrape = Scrape(port);
  ASSERT_TRUE(scrape);
  const std::string path = robot->dir() + "/scrape.txt";
  std::ofstream(path) << *scrape;
  const std::string command = "promtool check metrics < " + path + " 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string said;
  char buffer[256];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) said += buffer;
  const int status = pclose(pipe);
  if (WEXITSTATUS(status) == 127 && std::getenv("CI") == nullptr) {
    GTEST_SKIP() << "promtool not installed (scripts/install-deps.sh installs it)";
  }
  EXPECT_EQ(status, 0) << "promtool said: " << said;

  EXPECT_TRUE(robot->Stop());
  EXPECT_EQ(robot->Err().find(Sandbox()->password), std::string::npos) << "password on stderr";
  EXPECT_NE(robot->Err().find("metrics served at http://" + MetricsAddress(port) + "/metrics"),
            std::string::npos)
      << robot->Err();
}

TEST(VisibilityTest, AMetricsPortThatCannotBeBoundEndsTheStartWithStatusTwo) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  LoadSampleAlarms(db);
  // Held by a listener of this test.
  const int holder = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const uint16_t port = ntohs(address.sin_port);

  // Nothing connects: the database is not even there.
  auto robot = RobotWith(db, {"-count=5", "-metrics", MetricsAddress(port)},
                         {{"ROBOT_DB_PORT", std::to_string(ClosedPort())}});
  ASSERT_TRUE(robot->WaitEnd());
  close(holder);
  EXPECT_EQ(robot->ExitCode(), 2);
  EXPECT_EQ(robot->Err(), "client_robot: -metrics: cannot listen on " + MetricsAddress(port) +
                              ": the port is taken or the address is not this machine's\n");
  EXPECT_EQ(robot->Out(), "");
}

// Connections that a hostile client holds open: a byte now and then, a request that never
// ends, one that is not HTTP, one with a huge header.
class HostileClients {
 public:
  explicit HostileClients(uint16_t port) : port_(port) {
    for (int i = 0; i < 100; ++i) Open("G");
    Open("BLAH BLAH\r\n\r\n");
    Open("GET /metrics HTTP/1.1\r\nX-Huge: " + std::string(100 * 1024, 'x') + "\r\n\r\n");
    Open("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03");
  }
  ~HostileClients() {
    for (int fd : sockets_) close(fd);
  }
  // One more byte on each slow connection that is still open.
  void Trickle() {
    for (int fd : sockets_) (void)send(fd, "E", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }

 private:
  void Open(const std::string& first) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port_);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      close(fd);
      return;
    }
    (void)send(fd, first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    sockets_.push_back(fd);
  }

  uint16_t port_;
  std::vector<int> sockets_;
};

TEST(VisibilityTest, HostileScrapersStopNeitherTheCopiesNorTheEndpoint) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  LoadSampleAlarms(db);
  const uint16_t port = ClosedPort();
  auto robot = RobotWith(db, {"-metrics", MetricsAddress(port), "-rate=200"});
  ASSERT_TRUE(WaitFor([&] { return robot->Ended() || Copies(db) > 20; }));
  ASSERT_FALSE(robot->Ended()) << robot->Err();

  HostileClients hostile(port);
  for (int second = 0; second < 4; ++second) {
    const int64_t before = Copies(db);
    const auto asked = Clock::now();
    const auto scrape = Scrape(port);
    EXPECT_TRUE(scrape) << "the endpoint stopped answering";
    EXPECT_LT(Clock::now() - asked, 3s);
    std::this_thread::sleep_for(1s);
    hostile.Trickle();
    // 200 copies a second are due: well over half of them are made.
    EXPECT_GT(Copies(db) - before, 100) << "copies slowed down in second " << second;
  }
  EXPECT_TRUE(robot->Stop()) << robot->Err();
}

// Prometheus itself (scripts/prometheus-sandbox.sh, started by scripts/test.sh) scrapes
// the program every second.
TEST(VisibilityTest, PrometheusStoresTheInsertedCopiesOfTheTableWithinOneScrape) {
  REQUIRE_SANDBOX();
  const std::string address = Environment("ROBOT_TEST_PROMETHEUS_ADDRESS");
  const std::string targets = Environment("ROBOT_TEST_PROMETHEUS_TARGETS");
  if (address.empty() || targets.empty()) {
    if (!Environment("CI").empty()) FAIL() << "no Prometheus sandbox under CI";
    GTEST_SKIP() << "no Prometheus sandbox (scripts/test.sh starts one)";
  }
  constexpr double kRate = 100;
  ScratchDatabase db;
  LoadSampleAlarms(db);
  const uint16_t port = ClosedPort();
  auto robot = RobotWith(db, {"-metrics", MetricsAddress(port), "-rate=100"});

  // This test's own target, told apart from any other by its run label.
  const std::string run =
      "robot-" + std::to_string(port) + "-" + std::to_string(std::random_device{}());
  const PrometheusTarget target(targets, MetricsAddress(port), run);
  ASSERT_TRUE(target.ok());
  auto client = PrometheusClient(address);
  httplib::Client& prometheus = *client;
  const std::string query =
      R"(client_robot_copies_total{outcome="inserted",element="SMF/SZ_01",run=")" + run + R"("})";
  ASSERT_TRUE(WaitFor(
      [&] { return robot->Ended() || QueryPrometheus(prometheus, query).has_value(); }, 30s))
      << "Prometheus never scraped " << MetricsAddress(port);
  ASSERT_FALSE(robot->Ended()) << robot->Err();

  // What Prometheus holds is never ahead of the table, and behind it by at most one
  // scrape interval's copies (one more interval for the scrape and query to travel).
  for (int i = 0; i < 4; ++i) {
    const auto before = static_cast<double>(Copies(db));
    const auto stored = QueryPrometheus(prometheus, query);
    const auto after = static_cast<double>(Copies(db));
    ASSERT_TRUE(stored);
    EXPECT_LE(*stored, after);
    EXPECT_GE(*stored, before - 2 * kRate) << "stored " << *stored << ", table " << before;
    std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(robot->Stop()) << robot->Err();
}

}  // namespace
}  // namespace client_robot::testing
