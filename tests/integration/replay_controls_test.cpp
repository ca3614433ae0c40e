// The replay options end to end: client_robot runs as a child process with -element,
// -templates, -rate, -count, -duration, -workers and -prepare-once against a scratch
// database of the sandbox MariaDB; the table is inspected through the mariadb client.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "replay/replay.h"
#include "support/copy_checks.h"
#include "support/cutting_proxy.h"
#include "support/refused_runs.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kBody =
    "alarm_id, ne_id, alarm_code, alarm_title, event_time, alarm_type, orig_severity, pv_flag, "
    "ne_name, ne_type, object_name, object_uid, object_type, location_info, province, "
    "alarm_status, specific_problem, specific_problem_id, add_info, clear_type, clear_time";

// A template row of element `type`/`id` whose texts differ by `tag`.
std::string Row(int64_t seq, const std::string& tag, const std::string& type = "SMF",
                const std::string& id = "SZ_01") {
  return "INSERT INTO alarm (alarm_seq, " + std::string(kBody) + ") VALUES (" +
         std::to_string(seq) + ", 'A-" + tag + "', '" + id + "', " + std::to_string(seq * 7) +
         ", 'Link \\'" + tag + "\\'', '2024-03-05 09:07:02', 'comm', 'major', '1', 'Nœud " + tag +
         "', '" + type + "', 'port " + tag + "', 'uid-" + tag +
         "', 'port', 'rack', 'GD', 1, 'loss', " + "'SP-" + tag +
         "', '{}', 2, '2024-03-05 09:07:02.120000');\n";
}

// The copies of one element made from `first_seq` on: their numbers are unique and
// contiguous, and each equals its template (the element's templates in `template_seqs`
// order, taken in turn) but for id and alarm_seq. Returns how many there are.
int64_t ExpectElementCopies(const ScratchDatabase& db, const std::string& type,
                            const std::string& id, const std::vector<int64_t>& template_seqs,
                            int64_t first_seq) {
  const std::string element = "ne_type = '" + type + "' AND ne_id = '" + id + "'";
  std::vector<std::string> templates;
  for (int64_t seq : template_seqs) {
    templates.push_back(db.Sql("SELECT " + std::string(kBody) + " FROM alarm WHERE " + element +
                               " AND alarm_seq = " + std::to_string(seq) + ";"));
  }
  const auto copies =
      Lines(db.Sql("SELECT alarm_seq, " + std::string(kBody) + " FROM alarm WHERE " + element +
                   " AND alarm_seq >= " + std::to_string(first_seq) + " ORDER BY alarm_seq, id;"));
  int shown = 0;
  for (size_t i = 0; i < copies.size() && shown < 5; ++i) {
    const size_t tab = copies[i].find('\t');
    const int64_t seq = std::stoll(copies[i].substr(0, tab));
    if (seq != first_seq + static_cast<int64_t>(i)) {
      ADD_FAILURE() << type << "/" << id << ": copy " << i << " has number " << seq << ", not "
                    << first_seq + static_cast<int64_t>(i);
      ++shown;
      continue;
    }
    if (copies[i].substr(tab + 1) + "\n" != templates[i % templates.size()]) {
      ADD_FAILURE() << type << "/" << id << ": copy " << seq << " differs from its template";
      ++shown;
    }
  }
  return static_cast<int64_t>(copies.size());
}

// The figure before `what` in the run's closing log line ("... 12 failed ...").
int64_t Closing(const std::string& err, const std::string& what) {
  const size_t line = err.find("replay ended: ");
  const size_t at = err.find(" " + what, line);
  if (line == std::string::npos || at == std::string::npos) return -1;
  const size_t start = err.rfind(' ', at - 1) + 1;
  return std::stoll(err.substr(start, at - start));
}

TEST(ReplayControlsTest, SeveralElementsOnEightWorkersForSeconds) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(Row(1, "s1") + Row(2, "s2") + Row(3, "s3") + Row(20, "a1", "AMF", "N/7") +
         Row(21, "a2", "AMF", "N/7") + Row(5, "other", "SMF", "SZ_02"));
  auto robot = RobotWith(
      db, {"-element", "SMF/SZ_01", "--element=AMF/N/7", "-workers=8", "-duration", "3s"});
  const auto begin = Clock::now();
  ASSERT_TRUE(robot->WaitEnd()) << "still running";
  EXPECT_GE(Clock::now() - begin, 3s);
  EXPECT_EQ(robot->ExitCode(), 0) << robot->Err();
  const int64_t smf = ExpectElementCopies(db, "SMF", "SZ_01", {1, 2, 3}, 4);
  const int64_t amf = ExpectElementCopies(db, "AMF", "N/7", {20, 21}, 22);
  EXPECT_GT(amf, 20);
  // Passes take three of one element for every two of the other.
  EXPECT_NEAR(static_cast<double>(smf) * 2, static_cast<double>(amf) * 3, 10);
  EXPECT_EQ(Count(db, "ne_id = 'SZ_02'"), 1) << "an element not named was copied";
  EXPECT_EQ(Closing(robot->Err(), "copies attempted"), smf + amf) << robot->Err();
  EXPECT_EQ(Closing(robot->Err(), "failed"), 0) << robot->Err();
  // An insert that took 200 ms or more on a busy machine is traced as slow, rightly; what
  // must not be traced is a failure.
  const std::string out = robot->Out();
  EXPECT_TRUE(TracedErrors(out).empty()) << "a failure was traced: " << out;
  EXPECT_EQ(out.find("[error] "), std::string::npos) << "a failure was traced: " << out;
}

TEST(ReplayControlsTest, CountIsExact) {
  REQUIRE_SANDBOX();
  const std::vector<std::vector<std::string>> cases = {
      {"-count", "250"},
      {"-count=250", "-workers=8"},
      {"-count=250", "-workers=4", "-rate=5000", "-pipeline=8"},
      {"-count=250", "-pipeline=1"},
      {"-count=250", "-workers=3", "-prepare-once", "-templates=2"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.back());
    ScratchDatabase db;
    db.Sql(Row(1, "t1") + Row(2, "t2") + Row(3, "t3"));
    auto robot = RobotWith(db, arguments);
    ASSERT_TRUE(robot->WaitEnd()) << "still running";
    EXPECT_EQ(robot->ExitCode(), 0) << robot->Err();
    const std::vector<int64_t> templates = arguments.back() == "-templates=2"
                                               ? std::vector<int64_t>{1, 2}
                                               : std::vector<int64_t>{1, 2, 3};
    EXPECT_EQ(ExpectElementCopies(db, "SMF", "SZ_01", templates, 4), 250);
    EXPECT_EQ(Count(db, "1"), 253);
  }
}

TEST(ReplayControlsTest, PacedDurationEndsWithStatusZero) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(Row(1, "only"));
  auto robot = RobotWith(db, {"-rate=40", "-duration=1500ms", "-workers=2"});
  const auto begin = Clock::now();
  ASSERT_TRUE(robot->WaitEnd()) << "still running";
  const auto took = Clock::now() - begin;
  EXPECT_EQ(robot->ExitCode(), 0) << robot->Err();
  // Slots at 0, 25 ms, ... 1475 ms: 60, unless some were let go after a stall.
  const int64_t copies = ExpectElementCopies(db, "SMF", "SZ_01", {1}, 2);
  EXPECT_EQ(copies, Closing(robot->Err(), "copies attempted")) << robot->Err();
  EXPECT_EQ(copies + Closing(robot->Err(), "slots let go"), 60) << robot->Err();
  EXPECT_GE(took, 1475ms);
  EXPECT_LT(took, 10s);
}

// With a pipeline too: the refused copy's COMMIT commits nothing, the copies around it in
// flight go in, and the trace shows the one failure.
TEST(ReplayControlsTest, FailedCopyInABoundedRunGivesStatusThree) {
  REQUIRE_SANDBOX();
  for (const auto& arguments : std::vector<std::vector<std::string>>{
           {"-count=10", "-workers=2"}, {"-count=10", "-workers=2", "-pipeline=4"}}) {
    SCOPED_TRACE(arguments.back());
    ScratchDatabase db;
    db.Sql(Row(5, "only") +
           "DELIMITER //\n"
           "CREATE TRIGGER refuse_12 BEFORE INSERT ON alarm FOR EACH ROW\n"
           "IF NEW.alarm_seq = 12 THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'copy 12 "
           "refused'; END IF//\n"
           "DELIMITER ;\n");
    auto robot = RobotWith(db, arguments);
    ASSERT_TRUE(robot->WaitEnd()) << "still running";
    EXPECT_EQ(robot->ExitCode(), 3) << robot->Err();
    EXPECT_EQ(Count(db, "alarm_seq BETWEEN 6 AND 15"), 9);
    EXPECT_EQ(Count(db, "alarm_seq = 12"), 0);
    EXPECT_EQ(Closing(robot->Err(), "failed"), 1) << robot->Err();
    EXPECT_NE(robot->Out().find("copy 12 refused"), std::string::npos) << "failure not traced";
    EXPECT_EQ(TracedFailedSeqs(robot->Out()), std::set<int64_t>{12}) << robot->Out();
    EXPECT_EQ(TracedErrors(robot->Out()).size(), 1u) << robot->Out();
    EXPECT_NE(robot->Out().find(" \33[31;1msrc/replay/replay.cpp:"), std::string::npos)
        << "the trace names the program's line: " << robot->Out();
  }
}

// Copies in flight on each of four connections, of two elements, plain and encrypted:
// every number used once and in order, every copy equal to its template, nothing in doubt.
TEST(ReplayControlsTest, PipelinedWorkersCopySeveralElements) {
  REQUIRE_SANDBOX();
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "plain");
    ScratchDatabase db;
    db.Sql(Row(1, "s1") + Row(2, "s2") + Row(3, "s3") + Row(20, "a1", "AMF", "N/7") +
           Row(21, "a2", "AMF", "N/7"));
    std::map<std::string, std::string> env;
    if (tls) {
      env = {{"ROBOT_DB_SSL_MODE", "VERIFY_IDENTITY"}, {"ROBOT_DB_SSL_CA", Sandbox()->tls_ca}};
    }
    auto robot = RobotWith(db,
                           {"-element", "SMF/SZ_01", "-element=AMF/N/7", "-pipeline", "8",
                            "-workers=4", "-count=3000"},
                           env);
    ASSERT_TRUE(robot->WaitEnd()) << "still running";
    EXPECT_EQ(robot->ExitCode(), 0) << robot->Err();
    const int64_t smf = ExpectElementCopies(db, "SMF", "SZ_01", {1, 2, 3}, 4);
    const int64_t amf = ExpectElementCopies(db, "AMF", "N/7", {20, 21}, 22);
    EXPECT_EQ(smf, 1800);
    EXPECT_EQ(amf, 1200);
    const std::string err = robot->Err();
    EXPECT_NE(err.find("  copies inserted: 3000\n  copies failed: 0\n  copies in doubt: 0\n"),
              std::string::npos)
        << err;
    EXPECT_TRUE(TracedErrors(robot->Out()).empty()) << robot->Out();
  }
}

// Rows far larger than a socket's buffers, eight in flight, while the server's replies
// wait: the write reads them as it goes and never stalls. A row beyond what the client
// sends in one packet fails its copy before anything of it is sent.
TEST(ReplayControlsTest, PipelinedLargeRowsGoInOrFailWithoutStalling) {
  REQUIRE_SANDBOX();
  struct Case {
    int64_t size;
    int64_t count;
    int exit_status;
    int64_t stored;
  };
  // Each failed copy is traced with its values: three of 8 MiB already write 25 MB.
  for (const Case c : {Case{3 << 20, 24, 0, 24}, Case{8 << 20, 3, 3, 0}}) {
    SCOPED_TRACE(c.size);
    ScratchDatabase db;
    db.Sql("ALTER TABLE alarm MODIFY add_info LONGTEXT;\n" + Row(1, "big") +
           "UPDATE alarm SET add_info = REPEAT('i', " + std::to_string(c.size) + ");\n");
    auto robot = RobotWith(db, {"-pipeline=8", "-count=" + std::to_string(c.count)});
    // 72 MB through the sanitizers take 20 s on a quiet machine and more on a busy one; a
    // stall never ends.
    ASSERT_TRUE(robot->WaitEnd(std::chrono::minutes(2))) << "still running";
    EXPECT_EQ(robot->ExitCode(), c.exit_status) << robot->Err().substr(0, 2000);
    EXPECT_EQ(Count(db, "alarm_seq > 1 AND LENGTH(add_info) = " + std::to_string(c.size)),
              c.stored);
    EXPECT_EQ(Count(db, "alarm_seq > 1"), c.stored);
  }
}

// A bounded run asked for copies: with no template it ends at once, names the element and
// ends with status 4, also when its time would have been an hour.
TEST(ReplayControlsTest, NothingToCopyEndsABoundedRunAtOnceWithStatusFour) {
  REQUIRE_SANDBOX();
  const std::vector<std::vector<std::string>> cases = {
      {"-count=5"},
      {"-duration=1h"},
      {"-element", "SMF/SZ_01", "-duration=1h", "-workers=4", "-rate=10"},
  };
  for (const auto& arguments : cases) {
    SCOPED_TRACE(arguments.front());
    ScratchDatabase db;
    db.Sql(Row(-1, "negative"));
    auto robot = RobotWith(db, arguments);
    ASSERT_TRUE(robot->WaitEnd()) << "still running";
    EXPECT_EQ(robot->ExitCode(), 4) << robot->Err();
    EXPECT_EQ(Count(db, "1"), 1);
    const std::string err = robot->Err();
    EXPECT_NE(err.find("[WARN]replay.cpp:"), std::string::npos) << err;
    EXPECT_NE(err.find(": element SMF/SZ_01: no template (no alarm with alarm_seq 0 or more); it "
                       "gets no copies\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(": no element has a template: the run ends without copies\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(Closing(err, "copies attempted"), 0) << err;
  }
}

// Of two elements, the one without templates is named and the other copied as asked.
TEST(ReplayControlsTest, AnElementWithoutTemplatesIsNamedAndTheOthersAreCopied) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(Row(1, "s1") + Row(-3, "negative", "AMF", "AZ_07"));
  auto robot = RobotWith(db, {"-element=AMF/AZ_07", "-element=SMF/SZ_01", "-count=20"});
  ASSERT_TRUE(robot->WaitEnd()) << "still running";
  EXPECT_EQ(robot->ExitCode(), 0) << robot->Err();
  EXPECT_EQ(ExpectElementCopies(db, "SMF", "SZ_01", {1}, 2), 20);
  EXPECT_EQ(Count(db, "ne_id = 'AZ_07'"), 1);
  const std::string err = robot->Err();
  EXPECT_NE(err.find(": element AMF/AZ_07: no template"), std::string::npos) << err;
  EXPECT_EQ(err.find("SMF/SZ_01: no template"), std::string::npos) << err;
  EXPECT_EQ(err.find("no element has a template"), std::string::npos) << err;
}

// With elements named, a failed start-up read is followed by a line that names its element;
// the line the read always writes stays as it is.
TEST(ReplayControlsTest, AFailedStartUpReadNamesItsElement) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* name;
    std::string setup;
    std::string read_line;     // the end of the line the read writes
    std::string element_line;  // the end of the line after it
  };
  const Case cases[] = {
      {"an element without alarms", Row(1, "s1"), ": db error record not found\n",
       ": element AMF/AZ_07: the latest-alarm read failed (the table holds no alarm of this "
       "element); the run ends without copies\n"},
      {"no alarm table", "DROP TABLE alarm;", "' doesn't exist\n",
       ": element SMF/SZ_01: the template read failed; the run ends without copies\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDatabase db;
    db.Sql(c.setup);
    auto robot = RobotWith(db, {"-element", "SMF/SZ_01", "-element", "AMF/AZ_07", "-count=5"});
    ASSERT_TRUE(robot->WaitEnd()) << "still running";
    EXPECT_EQ(robot->ExitCode(), 1) << robot->Err();
    // The two lines follow one another, each an ERROR line of the log.
    const std::vector<std::string> lines = Lines(robot->Err());
    size_t read = 0;
    while (read < lines.size() && !(lines[read] + "\n").ends_with(c.read_line)) ++read;
    ASSERT_LT(read + 1, lines.size()) << robot->Err();
    EXPECT_NE(lines[read].find(" [ERROR]"), std::string::npos) << lines[read];
    EXPECT_NE(lines[read + 1].find(" [ERROR]replay.cpp:"), std::string::npos) << lines[read + 1];
    EXPECT_TRUE((lines[read + 1] + "\n").ends_with(c.element_line)) << robot->Err();
  }
}

TEST(ReplayControlsTest, BadValuesEndWithStatusTwoBeforeAnythingConnects) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  const RefusedRun cases[] = {
      {{"-rate", "0"}, "invalid value \"0\" for flag -rate: not a positive finite number"},
      {{"-rate=nan"}, "invalid value \"nan\" for flag -rate: not a positive finite number"},
      {{"-count=-1"}, "invalid value \"-1\" for flag -count: out of range"},
      {{"-workers", "300"}, "invalid value \"300\" for flag -workers: out of range 1 to 256"},
      {{"-templates=0"}, "invalid value \"0\" for flag -templates: out of range 1 to 1000"},
      {{"-duration=10"}, "invalid value \"10\" for flag -duration: missing unit in duration"},
      {{"--duration=-1s"}, "invalid value \"-1s\" for flag -duration"},
      {{"-element", "SMF"}, "invalid value \"SMF\" for flag -element: not TYPE/ID"},
      {{"-element=SMF/"}, "invalid value \"SMF/\" for flag -element: the id after"},
      {{"-prepare-once=maybe"}, "invalid value \"maybe\" for flag -prepare-once"},
      {{"-fresh-times=now"}, "invalid value \"now\" for flag -fresh-times: not true or false"},
      {{"-unique-alarm-ids=yes"}, "invalid value \"yes\" for flag -unique-alarm-ids"},
      {{"-pipeline=0"}, "invalid value \"0\" for flag -pipeline: out of range 1 to 64"},
      {{"-pipeline", "65"}, "invalid value \"65\" for flag -pipeline: out of range 1 to 64"},
      {{"-pipeline"}, "flag needs an argument: -pipeline"},
      {{"-speed=3"}, "flag provided but not defined: -speed"},
      {{"-count"}, "flag needs an argument: -count"},
      {{"-metrics=9464"}, "invalid value \"9464\" for flag -metrics: want [host]:port"},
      {{"-metrics", ":70000"}, "invalid value \":70000\" for flag -metrics: the port must be"},
      {{"-metrics=[::1:9464"}, "invalid value \"[::1:9464\" for flag -metrics: an IPv6 address"},
      {{"-metrics=[db]:9464"}, "invalid value \"[db]:9464\" for flag -metrics: not an IPv6"},
      {{"-metrics=a b:9464"}, "invalid value \"a b:9464\" for flag -metrics: the host must be"},
      {{"-metrics"}, "flag needs an argument: -metrics"},
      {{"-progress=10s"}, "invalid value \"10s\" for flag -progress: want seconds"},
      {{"--progress", "0.01"}, "invalid value \"0.01\" for flag -progress: the interval must be"},
      {{"-progress"}, "flag needs an argument: -progress"},
  };
  CuttingProxy proxy(Sandbox()->port, /*seed=*/1, /*cut_one_in=*/0);
  ASSERT_NE(proxy.port(), 0);
  ExpectRefused(db, proxy.port(), cases);
  EXPECT_EQ(proxy.Connections(), 0);
}

// Every copy whole or absent, and none given up half-way: with eight workers copies
// are in flight all the time, and a stop that cut them would leave gaps.
TEST(ReplayControlsTest, SignalStopsStartingAndLetsCopiesInFlightEnd) {
  REQUIRE_SANDBOX();
  for (int signal_number : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal_number);
    ScratchDatabase db;
    db.Sql(Row(1, "t1") + Row(2, "t2"));
    auto robot = RobotWith(db, {"-workers=8"});
    ASSERT_TRUE(WaitFor([&] { return robot->Ended() || Count(db, "alarm_seq > 2") > 300; }));
    ASSERT_FALSE(robot->Ended()) << robot->Err();
    const auto asked = Clock::now();
    ASSERT_EQ(kill(robot->pid(), signal_number), 0);
    ASSERT_TRUE(robot->WaitEnd());
    EXPECT_LT(Clock::now() - asked, 2500ms);
    EXPECT_EQ(robot->Signal(), signal_number) << robot->Err();
    const int64_t copies = ExpectElementCopies(db, "SMF", "SZ_01", {1, 2}, 3);
    EXPECT_EQ(copies, Count(db, "alarm_seq > 2"));
    EXPECT_EQ(robot->Err(), "");
  }
}

// With -prepare-once the insert text crosses the wire once per connection, not once
// per copy.
TEST(ReplayControlsTest, PrepareOnceSendsTheInsertOncePerConnection) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(Row(1, "t1") + Row(2, "t2") + Row(3, "t3"));
  CuttingProxy proxy(Sandbox()->port, /*seed=*/1, /*cut_one_in=*/0);
  ASSERT_NE(proxy.port(), 0);
  proxy.SetRecording(true);
  auto robot = RobotWith(db, {"-prepare-once", "-workers=4", "-count=400"},
                         {{"ROBOT_DB_PORT", std::to_string(proxy.port())}});
  ASSERT_TRUE(robot->WaitEnd());
  EXPECT_EQ(robot->ExitCode(), 0) << robot->Err();
  EXPECT_EQ(ExpectElementCopies(db, "SMF", "SZ_01", {1, 2, 3}, 4), 400);
  const std::string sent = proxy.ClientBytes();
  int64_t prepares = 0;
  for (size_t at = sent.find("INSERT INTO"); at != std::string::npos;
       at = sent.find("INSERT INTO", at + 1)) {
    ++prepares;
  }
  EXPECT_GE(prepares, 1);
  EXPECT_LE(prepares, proxy.Connections());
  // The reads' connection serves a worker afterwards; beside the workers, a run with
  // options holds its claim's connection and, from its first check on (a second into a
  // run slowed by the sanitizers), the watch's.
  EXPECT_LE(proxy.Connections(), 4 + replay::kConnectionsBesideWorkers)
      << "four workers, the claim's connection and the watch's";
}

// -pipeline keeps the insert prepared as -prepare-once does, and sends each copy's START
// TRANSACTION, execute and COMMIT together: the statements are those of -prepare-once.
TEST(ReplayControlsTest, PipelineSendsTheInsertOncePerConnectionAndEachCopyInOneTransaction) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(Row(1, "t1") + Row(2, "t2") + Row(3, "t3"));
  CuttingProxy proxy(Sandbox()->port, /*seed=*/1, /*cut_one_in=*/0);
  ASSERT_NE(proxy.port(), 0);
  proxy.SetRecording(true);
  auto robot = RobotWith(db, {"-pipeline=16", "-workers=2", "-count=400"},
                         {{"ROBOT_DB_PORT", std::to_string(proxy.port())}});
  ASSERT_TRUE(robot->WaitEnd());
  EXPECT_EQ(robot->ExitCode(), 0) << robot->Err();
  EXPECT_EQ(ExpectElementCopies(db, "SMF", "SZ_01", {1, 2, 3}, 4), 400);
  const std::string sent = proxy.ClientBytes();
  const auto occurrences = [&](const std::string& text) {
    int64_t n = 0;
    for (size_t at = sent.find(text); at != std::string::npos; at = sent.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_GE(occurrences("INSERT INTO"), 1);
  EXPECT_LE(occurrences("INSERT INTO"), proxy.Connections());
  // Each copy framed as: START TRANSACTION, the execute (0x17), COMMIT, each from sequence 0,
  // one after the other.
  const std::string begin("\x12\0\0\0\x03START TRANSACTION", 22);
  const std::string commit(
      "\x07\0\0\0\x03"
      "COMMIT",
      11);
  int64_t copies = 0;
  for (size_t at = sent.find(begin); at != std::string::npos; at = sent.find(begin, at + 1)) {
    const size_t execute = at + begin.size();
    if (execute + 5 > sent.size() || sent[execute + 3] != '\0' || sent[execute + 4] != '\x17') {
      continue;
    }
    const size_t length = static_cast<uint8_t>(sent[execute]) |
                          static_cast<size_t>(static_cast<uint8_t>(sent[execute + 1])) << 8 |
                          static_cast<size_t>(static_cast<uint8_t>(sent[execute + 2])) << 16;
    if (sent.compare(execute + 4 + length, commit.size(), commit) == 0) ++copies;
  }
  EXPECT_EQ(copies, 400);
  EXPECT_LE(proxy.Connections(), 2 + replay::kConnectionsBesideWorkers)
      << "two workers, the claim's connection and the watch's";
}

}  // namespace
}  // namespace client_robot::testing
