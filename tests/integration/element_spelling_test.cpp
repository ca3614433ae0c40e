// One element in every spelling the database takes for it: names that the alarm table's
// collation compares as equal (letter case, trailing spaces where the collation pads,
// accents where it ignores them) are one element. A run that names it twice is refused
// before it copies; a second process in another spelling meets the first one's claim;
// a run beside a plain writer is stopped in any spelling. Names that the collation tells
// apart stay two elements.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/copy_checks.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing::spelling_test {
namespace {

constexpr int kCollisionStatus = 5;

// The copies of element `name` (TYPE/ID, byte for byte) above its templates (alarm_seq up
// to `above`): rows, distinct numbers, lowest, highest.
struct Numbers {
  int64_t rows = 0;
  int64_t distinct = 0;
  int64_t lowest = 0;
  int64_t highest = 0;
};
Numbers CopiesOf(const ScratchDatabase& db, const std::string& name = "SMF/SZ_01",
                 int64_t above = 3) {
  const auto fields = Lines(db.Sql(
      "SELECT COUNT(*), COUNT(DISTINCT alarm_seq), COALESCE(MIN(alarm_seq), 0), "
      "COALESCE(MAX(alarm_seq), 0) FROM alarm WHERE CAST(CONCAT(ne_type, '/', ne_id) AS BINARY) "
      "= CAST('" +
      name + "' AS BINARY) AND alarm_seq > " + std::to_string(above) + ";"));
  Numbers numbers;
  if (fields.size() == 1) {
    std::sscanf(fields[0].c_str(), "%ld\t%ld\t%ld\t%ld", &numbers.rows, &numbers.distinct,
                &numbers.lowest, &numbers.highest);
  }
  return numbers;
}

void ExpectEveryNumberOnce(const Numbers& numbers, int64_t first = 4) {
  EXPECT_GT(numbers.rows, 0);
  EXPECT_EQ(numbers.rows, numbers.distinct) << "a number is stored twice";
  EXPECT_EQ(numbers.lowest, first);
  EXPECT_EQ(numbers.highest, first - 1 + numbers.rows) << "numbers are missing";
}

// Spellings of SMF/SZ_01 that the sample table's utf8mb4_general_ci takes for it.
struct Spelling {
  const char* what;
  std::string name;
};
const std::vector<Spelling>& SameElementSpellings() {
  static const std::vector<Spelling> spellings = {
      {"letter case", "smf/sz_01"},
      {"trailing space", "SMF/SZ_01 "},
      {"letter case and trailing spaces", "sMf /Sz_01  "},
      {"an accent the collation ignores", "SMF/\xC5\x9AZ_01"},  // Ś
  };
  return spellings;
}

TEST(ElementSpellingTest, OneElementNamedTwiceInOneRunIsRefusedBeforeAnyCopy) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(ThreeTemplates());
  for (const Spelling& spelling : SameElementSpellings()) {
    SCOPED_TRACE(spelling.what);
    auto robot =
        RobotWith(db, {"-element", "SMF/SZ_01", "-element", spelling.name, "-count", "200"});
    ASSERT_TRUE(robot->WaitEnd()) << "still running";
    EXPECT_EQ(robot->ExitCode(), 2) << robot->Err();
    EXPECT_NE(robot->Err().find("client_robot: -element \"SMF/SZ_01\" and -element \"" +
                                spelling.name + "\" name one element"),
              std::string::npos)
        << robot->Err();
  }
  EXPECT_EQ(Count(db, "alarm_seq > 3"), 0) << "a refused run copied";
}

// The server's comparison decides, not a rule of the program's own: under a collation
// that tells case or trailing spaces apart, such names are two elements.
TEST(ElementSpellingTest, NamesTheCollationTellsApartAreTwoElements) {
  REQUIRE_SANDBOX();
  struct Case {
    const char* collation;
    std::string other;
  };
  const std::vector<Case> cases = {
      {"utf8mb4_bin", "smf/sz_01"},
      {"utf8mb4_general_nopad_ci", "SMF/SZ_01 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.collation);
    ScratchDatabase db;
    const size_t slash = c.other.find('/');
    db.Sql(std::string("ALTER TABLE alarm MODIFY ne_type VARCHAR(32) COLLATE ") + c.collation +
           ", MODIFY ne_id VARCHAR(64) COLLATE " + c.collation + ";" + ThreeTemplates() +
           "INSERT INTO alarm (alarm_seq, alarm_id, ne_type, ne_id) VALUES (1, 'T', '" +
           c.other.substr(0, slash) + "', '" + c.other.substr(slash + 1) + "');");
    auto robot = RobotWith(db, {"-element", "SMF/SZ_01", "-element", c.other, "-count", "30"});
    ASSERT_TRUE(robot->WaitEnd()) << "still running";
    EXPECT_EQ(robot->ExitCode(), 0) << robot->Err();
    // A pass is SMF/SZ_01's three templates and the other's one.
    EXPECT_EQ(CopiesOf(db).rows, 23);
    ExpectEveryNumberOnce(CopiesOf(db));
    EXPECT_EQ(CopiesOf(db, c.other, 1).rows, 7);
    ExpectEveryNumberOnce(CopiesOf(db, c.other, 1), 2);
  }
}

TEST(ElementSpellingTest, SecondProcessInAnotherSpellingMeetsTheClaim) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(ThreeTemplates());
  auto first = RobotWith(db, {"-element", "SMF/SZ_01", "-rate", "100", "-duration", "120s"});
  ASSERT_TRUE(WaitFor([&] { return Count(db, "alarm_seq > 3") > 0; })) << first->Err();
  for (const Spelling& spelling : SameElementSpellings()) {
    SCOPED_TRACE(spelling.what);
    auto second = RobotWith(db, {"-element", spelling.name, "-count", "50"});
    ASSERT_TRUE(second->WaitEnd()) << "still running";
    EXPECT_EQ(second->ExitCode(), 2) << second->Err();
    EXPECT_NE(second->Err().find("client_robot: element " + spelling.name +
                                 " is already being replayed into this database"),
              std::string::npos)
        << second->Err();
  }
  ASSERT_EQ(kill(first->pid(), SIGKILL), 0);
  ASSERT_TRUE(first->WaitEnd());
  ExpectEveryNumberOnce(CopiesOf(db));
}

// The plain command line claims nothing: the watch finds it, in any spelling the run uses,
// and the run names the element as it was given.
TEST(ElementSpellingTest, RunInAnotherSpellingBesideAPlainWriterIsStopped) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(ThreeTemplates());
  const std::string name = "sMf/sZ_01 ";
  auto run = RobotWith(db, {"-element", name, "-rate", "50", "-duration", "120s"});
  ASSERT_TRUE(WaitFor([&] { return Count(db, "alarm_seq > 3") > 0; })) << run->Err();
  auto plain = RobotWith(db, {});
  ASSERT_TRUE(run->WaitEnd()) << "still running: " << run->Err();
  plain->Stop();
  EXPECT_EQ(run->ExitCode(), kCollisionStatus) << run->Err();
  EXPECT_NE(run->Err().find("element " + name + ": another process is using its numbers ("),
            std::string::npos)
      << run->Err();
}

TEST(ElementSpellingTest, SummaryNamesTheElementAsGiven) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(ThreeTemplates());
  auto robot = RobotWith(db, {"-element", "smf/sz_01 ", "-count", "12", "-summary-json", "s.json"});
  ASSERT_TRUE(robot->WaitEnd()) << "still running";
  EXPECT_EQ(robot->ExitCode(), 0) << robot->Err();
  EXPECT_NE(robot->Err().find("  element smf/sz_01 : 12 inserted, 0 failed, alarm_seq 4 to 15"),
            std::string::npos)
      << robot->Err();
  EXPECT_NE(ReadWhole(robot->dir() + "/s.json").find("\"smf/sz_01 \""), std::string::npos)
      << ReadWhole(robot->dir() + "/s.json");
  ExpectEveryNumberOnce(CopiesOf(db));
}

}  // namespace
}  // namespace client_robot::testing::spelling_test
