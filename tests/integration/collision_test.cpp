// Several client_robot processes against one database, end to end: a second one that
// would replay an element another is replaying is refused at start, before it inserts
// anything; a run that finds an element's numbers used by another process (one started
// with the plain command line) stops that element and ends with status 5; processes on
// different elements run side by side untouched.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/copy_checks.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kCollisionStatus = 5;

// One template of element `type`/`id` with alarm_seq 1.
std::string OneTemplate(const std::string& type, const std::string& id) {
  return "INSERT INTO alarm (alarm_seq, alarm_id, ne_id, ne_type, alarm_title, clear_time) "
         "VALUES (1, 'T', '" +
         id + "', '" + type + "', 'link down', '2024-03-05 09:07:02');";
}

// The element's rows above its templates, and how many distinct numbers they hold.
struct Numbers {
  int64_t rows = 0;
  int64_t distinct = 0;
  int64_t lowest = 0;
  int64_t highest = 0;
};
Numbers CopiesOf(const ScratchDatabase& db, const std::string& type, const std::string& id,
                 int64_t above) {
  const auto fields = Lines(
      db.Sql("SELECT COUNT(*), COUNT(DISTINCT alarm_seq), COALESCE(MIN(alarm_seq), 0), "
             "COALESCE(MAX(alarm_seq), 0) FROM alarm WHERE ne_type = '" +
             type + "' AND ne_id = '" + id + "' AND alarm_seq > " + std::to_string(above) + ";"));
  Numbers numbers;
  if (fields.size() != 1) return numbers;
  std::sscanf(fields[0].c_str(), "%ld\t%ld\t%ld\t%ld", &numbers.rows, &numbers.distinct,
              &numbers.lowest, &numbers.highest);
  return numbers;
}

// Every number once, none missing: what one writer alone leaves.
void ExpectEveryNumberOnce(const Numbers& numbers, int64_t first) {
  EXPECT_GT(numbers.rows, 0);
  EXPECT_EQ(numbers.rows, numbers.distinct) << "a number is stored twice";
  EXPECT_EQ(numbers.lowest, first);
  EXPECT_EQ(numbers.highest, first + numbers.rows - 1) << "numbers are missing";
}

int CountOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++count;
  }
  return count;
}

TEST(CollisionTest, SecondProcessOnAnElementIsRefusedBeforeItInserts) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(ThreeTemplates());
  auto first = RobotWith(db, {"-rate", "100", "-duration", "120s"});
  ASSERT_TRUE(WaitFor([&] { return Count(db, "alarm_seq > 3") > 0; })) << first->Err();

  struct Case {
    const char* what;
    std::vector<std::string> arguments;
    std::string named;  // the element as the refusal names it
  };
  const std::vector<Case> cases = {
      {"the element by default, a bounded run", {"-rate=100", "-duration=2s"}, "SMF/SZ_01"},
      {"a visibility option alone", {"-progress", "1"}, "SMF/SZ_01"},
      {"named among others, in another letter case",
       {"-element", "AMF/OTHER", "-element", "smf/sz_01", "-count", "50"},
       "smf/sz_01"},
  };
  const std::regex holder(R"(another client_robot \(connection [0-9]+ from 127\.0\.0\.1:[0-9]+\); )"
                          R"(nothing was inserted)");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto second = RobotWith(db, c.arguments);
    ASSERT_TRUE(second->WaitEnd()) << "still running";
    EXPECT_EQ(second->ExitCode(), 2) << second->Err();
    EXPECT_NE(second->Err().find("client_robot: element " + c.named +
                                 " is already being replayed into this database"),
              std::string::npos)
        << second->Err();
    EXPECT_TRUE(std::regex_search(second->Err(), holder)) << second->Err();
  }
  EXPECT_EQ(Count(db, "ne_type = 'AMF'"), 0);

  // Killed, the first leaves no claim behind: the server ends its connection and lock.
  ASSERT_EQ(kill(first->pid(), SIGKILL), 0);
  ASSERT_TRUE(first->WaitEnd());
  const Numbers before = CopiesOf(db, "SMF", "SZ_01", 3);
  ExpectEveryNumberOnce(before, 4);
  auto next = RobotWith(db, {"-count", "20"});
  ASSERT_TRUE(WaitFor([&] { return next->Ended(); }));
  EXPECT_EQ(next->ExitCode(), 0) << next->Err();
  ExpectEveryNumberOnce(CopiesOf(db, "SMF", "SZ_01", 3), 4);
  EXPECT_EQ(CopiesOf(db, "SMF", "SZ_01", 3).rows, before.rows + 20);
}

// A process of the plain command line claims nothing and keeps its statements: a run with
// options beside it finds its numbers in the table, whichever started first.
TEST(CollisionTest, RunBesidePlainProcessStopsTheElementWithItsOwnStatus) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* what;
    bool plain_first;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {"plain one first, the run paced below it", true, {"-rate", "50", "-duration", "120s"}},
      {"the run first, paced below the plain one", false, {"-rate", "50", "-duration", "120s"}},
      {"the run first, as fast as four connections go",
       false,
       {"-workers", "4", "-duration", "120s"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDatabase db;
    db.Sql(ThreeTemplates());
    std::unique_ptr<RobotProcess> plain;
    std::unique_ptr<RobotProcess> run;
    if (c.plain_first) {
      plain = RobotWith(db, {});
      ASSERT_TRUE(WaitFor([&] { return Count(db, "alarm_seq > 3") > 0; })) << plain->Err();
      run = RobotWith(db, c.arguments);
    } else {
      run = RobotWith(db, c.arguments);
      ASSERT_TRUE(WaitFor([&] { return Count(db, "alarm_seq > 3") > 0; })) << run->Err();
      plain = RobotWith(db, {});
    }
    // Its only element stopped, nothing is left to replay: the run ends long before its
    // duration.
    ASSERT_TRUE(run->WaitEnd()) << "still running: " << run->Err();
    EXPECT_EQ(run->ExitCode(), kCollisionStatus) << run->Err();
    const std::string err = run->Err();
    EXPECT_EQ(CountOf(err, "element SMF/SZ_01: another process is using its numbers ("), 1) << err;
    EXPECT_NE(err.find("): no more copies of it are started"), std::string::npos) << err;
    EXPECT_NE(err.find("replay ended: "), std::string::npos) << err;
    EXPECT_FALSE(plain->Ended()) << "the plain process keeps going: " << plain->Err();
    plain->Stop();
  }
}

TEST(CollisionTest, StoppedElementLeavesTheOthersToTheEndOfTheRun) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(ThreeTemplates() + OneTemplate("AMF", "B1"));
  const auto begin = Clock::now();
  auto run = RobotWith(
      db, {"-element", "SMF/SZ_01", "-element", "AMF/B1", "-rate", "40", "-duration", "8s"});
  ASSERT_TRUE(WaitFor([&] { return Count(db, "alarm_seq > 3") > 0; })) << run->Err();
  auto plain = RobotWith(db, {});
  ASSERT_TRUE(run->WaitEnd()) << "still running";
  plain->Stop();
  // The last slot is due a 40th of a second before the end.
  EXPECT_GE(Clock::now() - begin, 7s) << "the other element ended with the stopped one";
  EXPECT_EQ(run->ExitCode(), kCollisionStatus) << run->Err();
  EXPECT_EQ(CountOf(run->Err(), "another process is using its numbers"), 1) << run->Err();
  EXPECT_EQ(run->Err().find("element AMF/B1: another"), std::string::npos) << run->Err();
  const Numbers amf = CopiesOf(db, "AMF", "B1", 1);
  ExpectEveryNumberOnce(amf, 2);
  // A third of 40 a second, at first; the whole rate once SMF/SZ_01 was stopped.
  EXPECT_GT(amf.rows, 8 * 40 / 2) << "the copies of the other element did not go on";
}

TEST(CollisionTest, ProcessesOnDifferentElementsRunSideBySide) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(ThreeTemplates() + OneTemplate("AMF", "B1") + OneTemplate("AMF", "B2"));
  auto one = RobotWith(db, {"-rate", "100", "-duration", "3s"});
  auto two = RobotWith(db, {"-element", "AMF/B1", "-element", "AMF/B2", "-rate", "100", "-duration",
                            "3s", "-workers", "2"});
  for (RobotProcess* robot : {one.get(), two.get()}) {
    ASSERT_TRUE(robot->WaitEnd()) << "still running";
    EXPECT_EQ(robot->ExitCode(), 0) << robot->Err();
    EXPECT_EQ(robot->Err().find("another"), std::string::npos) << robot->Err();
  }
  ExpectEveryNumberOnce(CopiesOf(db, "SMF", "SZ_01", 3), 4);
  ExpectEveryNumberOnce(CopiesOf(db, "AMF", "B1", 1), 2);
  ExpectEveryNumberOnce(CopiesOf(db, "AMF", "B2", 1), 2);
}

}  // namespace
}  // namespace client_robot::testing
