// Many elements at once, end to end: patterns, lists and shards choose the elements at the
// start of a run; each chosen element is copied with every number once; elements without
// alarms are warned of and left out; the text summary stays short; the watch finds a plain
// writer among thousands of elements; bad lists and shard values are refused before
// anything connects.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/copy_checks.h"
#include "support/cutting_proxy.h"
#include "support/refused_runs.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing::selection_test {
namespace {

// The status expected when none of the chosen elements has an alarm to copy, unlike a run that
// leaves out some elements and still ends with 0.
constexpr int kNothingToCopyStatus = 4;
constexpr int kCollisionStatus = 5;

// `count` elements NODE/E00001 ... with three templates each (alarm_seq 1 to 3).
std::string NodeElements(int count) {
  // The seq_1_to_N tables come from MariaDB's Sequence engine, so no helper table is filled; the
  // cross join gives three rows per element. LPAD pads the number to five digits, which the
  // patterns rely on: NODE/E0000* matches E00001 to E00009 and not E00010.
  return "INSERT INTO alarm (alarm_seq, alarm_id, ne_type, ne_id, alarm_title, clear_time) "
         "SELECT t.seq, CONCAT('A', e.seq, '-', t.seq), 'NODE', CONCAT('E', LPAD(e.seq, 5, '0')), "
         "'link down', '2024-03-05 09:07:02' FROM seq_1_to_" +
         std::to_string(count) + " e, seq_1_to_3 t;";
}

// Elements with copies (rows above alarm_seq 3), and how many of them break the rule that
// their copies hold every number from 4 on once.
struct Copied {
  int64_t elements = 0;
  // Counts elements, not rows. An element without copies is in neither field, so a zero here means
  // something only beside a check of elements.
  int64_t broken = 0;
};
// Only elements of type `type` when it is given.
Copied CopiedElements(const ScratchDatabase& db, const std::string& type = "") {
  const auto number = [&](const std::string& sql) { return Number(db.Sql(sql)); };
  // One row per element with copies; n, d, lo and hi are enough to test its numbering without
  // reading the numbers themselves. The bound 3 requires that the element's templates hold
  // alarm_seq 1 to 3.
  const std::string per_element =
      "SELECT ne_type, ne_id, COUNT(*) AS n, COUNT(DISTINCT alarm_seq) AS d, MIN(alarm_seq) AS lo, "
      "MAX(alarm_seq) AS hi FROM alarm WHERE alarm_seq > 3" +
      (type.empty() ? "" : " AND ne_type = '" + type + "'") + " GROUP BY ne_type, ne_id";
  // Copies 4, 5, 6 give n 3, d 3, lo 4, hi 6 and pass. With 4, 5, 5 d is 2, so a number is stored
  // twice; with 4, 5, 7 hi is 7 and not 3 + 3, so one is missing.
  return Copied{.elements = number("SELECT COUNT(*) FROM (" + per_element + ") x;"),
                .broken = number("SELECT COUNT(*) FROM (" + per_element +
                                 ") x WHERE n <> d OR lo <> 4 OR hi <> 3 + n;")};
}

int CountOf(const std::string& text, const std::string& what) {
  int count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::string WriteFile(const std::string& name, const std::string& content) {
  // A second call with the same name overwrites the first file, so each list in these tests has
  // its own name.
  const std::string path = ::testing::TempDir() + name;
  // Binary mode keeps the \r\n of a list as written. The unnamed stream is closed at the end of
  // this statement, so the content is in the file before a process is given its path.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(ElementSelectionTest, PatternOverTwoThousandElementsCopiesEachWithAShortSummary) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  // ThreeTemplates adds SMF/SZ_01, which the plain command line would copy; here it must stay
  // without copies.
  db.Sql(NodeElements(2000) + ThreeTemplates());
  // Two passes over the 2,000 elements' 6,000 templates.
  auto robot = RobotWith(db, {"-element", "NODE/*", "-element", "NODE/E0000*", "-count", "12000",
                              "-workers", "4", "-pipeline", "8", "-summary-json", "s.json"});
  ASSERT_TRUE(robot->WaitEnd()) << "still running";
  EXPECT_EQ(robot->ExitCode(), 0) << robot->Err();
  const Copied copied = CopiedElements(db);
  EXPECT_EQ(copied.elements, 2000) << "SMF/SZ_01 matches no pattern; every NODE element does";
  EXPECT_EQ(copied.broken, 0);
  EXPECT_EQ(Count(db, "alarm_seq > 3"), 12000);
  const std::string err = robot->Err();
  // The text summary names 20 elements and sums up the rest in one line. 12000 copies over 2000
  // elements are 6 each, so the other 1980 hold 11880; the exact sum also shows that the copies
  // were spread evenly.
  EXPECT_EQ(CountOf(err, "\n  element NODE/"), 20) << err;
  EXPECT_NE(err.find("\n  1980 more elements: 11880 inserted, 0 failed\n"), std::string::npos)
      << err;
  EXPECT_NE(err.find("settings: elements NODE/*, NODE/E0000*; workers 4"), std::string::npos)
      << err;
  // The document keeps every element.
  EXPECT_EQ(CountOf(ReadWhole(robot->dir() + "/s.json"), "\"name\": \"NODE/E"), 2000);
}

TEST(ElementSelectionTest, ListWithCommentsAndAMissingElement) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(NodeElements(20));
  // The list mixes a \r\n ending, an empty line, a line of blanks and comments. E00001 is chosen
  // by the pattern and again by its name in lower case, which is accepted and must count as one
  // element.
  const std::string list = WriteFile(
      "elements.txt",
      "# the first ten\r\nNODE/E0000*\n\n   \nNODE/E00010\n# gone\nGNB/NOPE\nnode/e00001\n");
  auto robot = RobotWith(db, {"-elements-from", list, "-count", "300"});
  ASSERT_TRUE(robot->WaitEnd()) << "still running";
  EXPECT_EQ(robot->ExitCode(), 0) << robot->Err();
  EXPECT_NE(robot->Err().find("[WARN]"), std::string::npos) << robot->Err();
  EXPECT_NE(robot->Err().find("element GNB/NOPE: the table holds no alarm of it; it gets no "
                              "copies"),
            std::string::npos)
      << robot->Err();
  const Copied copied = CopiedElements(db);
  EXPECT_EQ(copied.elements, 10) << "E00001 to E00010, E00001 once";
  EXPECT_EQ(copied.broken, 0);
  // 300 copies over ten elements are 30 each; E00001 chosen twice would get a different share.
  EXPECT_EQ(Count(db, "alarm_seq > 3 AND ne_id = 'E00001'"), 30);

  // Nothing left to copy: status 4, as when no element has a template.
  const std::string missing = WriteFile("missing.txt", "GNB/NOPE\nGNB/NOPE2\n");
  auto none = RobotWith(db, {"-elements-from", missing, "-count", "10"});
  ASSERT_TRUE(none->WaitEnd()) << "still running";
  EXPECT_EQ(none->ExitCode(), kNothingToCopyStatus) << none->Err();
  EXPECT_EQ(CountOf(none->Err(), "the table holds no alarm of it"), 2) << none->Err();
}

// A value that does not convert (text where the record keeps a number) leaves its element
// out, named; the others go on.
TEST(ElementSelectionTest, ElementWhoseTemplateCannotBeReadIsLeftOut) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  // The column must become text before the UPDATE can store a word in it. Only one of the three
  // templates of E00002 is spoiled, yet the whole element is expected to be left out.
  db.Sql("ALTER TABLE alarm MODIFY alarm_code VARCHAR(32);" + NodeElements(3) +
         "UPDATE alarm SET alarm_code = 'not a number' WHERE ne_id = 'E00002' AND alarm_seq = 2;");
  auto robot = RobotWith(db, {"-element", "NODE/*", "-count", "60"});
  ASSERT_TRUE(robot->WaitEnd()) << "still running";
  EXPECT_EQ(robot->ExitCode(), 0) << robot->Err();
  EXPECT_NE(robot->Err().find("element NODE/E00002: an alarm of it cannot be read ("),
            std::string::npos)
      << robot->Err();
  EXPECT_EQ(Count(db, "alarm_seq > 3 AND ne_id = 'E00002'"), 0);
  // The full count is still reached: the two readable elements take the share of the one left out.
  EXPECT_EQ(Count(db, "alarm_seq > 3"), 60);
  EXPECT_EQ(CopiedElements(db).elements, 2);
  EXPECT_EQ(CopiedElements(db).broken, 0);
}

TEST(ElementSelectionTest, ListFromStandardInput) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(NodeElements(5));
  // Starts at a value no assertion accepts, so a status that was never set fails the test.
  int status = -1;
  const std::string out =
      RunShell("cd " + ::testing::TempDir() +
                   " && printf 'NODE/E00002\\nNODE/E00004\\n' | ROBOT_DB_NAME=" + db.name() + " " +
                   CLIENT_ROBOT_BINARY + " -elements-from - -count 6 2>&1",
               &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(Count(db, "alarm_seq > 3 AND ne_id IN ('E00002', 'E00004')"), 6) << out;
  // Together with the count above, this shows that no element outside the list got a copy.
  EXPECT_EQ(Count(db, "alarm_seq > 3"), 6) << out;
}

TEST(ElementSelectionTest, ThreeShardsSideBySideAreDisjointAndComplete) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(NodeElements(600));
  std::vector<std::unique_ptr<RobotProcess>> shards;
  // All three are started before any is waited for, so that their claims overlap in time. A count
  // of 1800 covers every template once even if one shard held all 600 elements.
  for (int k = 0; k < 3; ++k) {
    // Each shard holds about 200 elements, 600 templates: at least two passes.
    shards.push_back(RobotWith(db, {"-element", "NODE/*", "-shard", std::to_string(k) + "/3",
                                    "-count", "1800", "-summary-json", "s.json"}));
  }
  int64_t elements = 0;
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(shards[k]->WaitEnd()) << "still running";
    // Side by side, an element in two shards would meet the other's claim (status 2).
    EXPECT_EQ(shards[k]->ExitCode(), 0) << shards[k]->Err();
    const std::string json = ReadWhole(shards[k]->dir() + "/s.json");
    EXPECT_NE(json.find("\"shard\": \"" + std::to_string(k) + "/3\""), std::string::npos) << json;
    elements += CountOf(json, "\"name\": \"NODE/E");
    EXPECT_NE(shards[k]->Err().find("; shard " + std::to_string(k) + "/3;"), std::string::npos);
  }
  EXPECT_EQ(elements, 600) << "the shards together hold every element once";
  // The sum of 600 would also come out if one element were in two shards and another in none; 600
  // distinct elements with copies rule that out.
  const Copied copied = CopiedElements(db);
  EXPECT_EQ(copied.elements, 600);
  EXPECT_EQ(copied.broken, 0);
}

TEST(ElementSelectionTest, WatchFindsAPlainWriterOnOneOfTwoThousandElements) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(NodeElements(2000) + ThreeTemplates());
  // The pattern takes in SMF/SZ_01, the element a process without options writes to. 4000 a second
  // over 2001 elements is about two copies of each per second.
  auto run = RobotWith(db, {"-element", "*/*", "-rate", "4000", "-duration", "12s"});
  // The plain process starts only once the run has copied SMF/SZ_01, so the run is already handing
  // out that element's numbers when the second writer appears.
  ASSERT_TRUE(WaitFor([&] { return Count(db, "alarm_seq > 3 AND ne_type = 'SMF'") > 0; }))
      << run->Err();
  auto plain = RobotWith(db, {});
  ASSERT_TRUE(WaitFor([&] {
    return run->Err().find("another process is using its numbers") != std::string::npos;
  })) << run->Err();
  plain->Stop();
  // Taken after the element was stopped, as the baseline for showing that the others were still
  // being copied afterwards.
  const int64_t node_copies_at_the_stop = Count(db, "alarm_seq > 3 AND ne_type = 'NODE'");
  ASSERT_TRUE(run->WaitEnd()) << "still running";
  EXPECT_EQ(run->ExitCode(), kCollisionStatus) << run->Err();
  EXPECT_EQ(CountOf(run->Err(), "another process is using its numbers"), 1) << run->Err();
  EXPECT_NE(run->Err().find("element SMF/SZ_01: another process is using its numbers"),
            std::string::npos)
      << run->Err();
  // The other elements went on to the end.
  EXPECT_GT(Count(db, "alarm_seq > 3 AND ne_type = 'NODE'"), node_copies_at_the_stop);
  // Limited to NODE because SMF/SZ_01 had two writers, and its numbers need not follow the rule.
  const Copied nodes = CopiedElements(db, "NODE");
  EXPECT_EQ(nodes.elements, 2000);
  EXPECT_EQ(nodes.broken, 0) << "the run's own elements keep every number once";
}

TEST(ElementSelectionTest, BadListsAndShardsAreRefusedBeforeAnythingConnects) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  const std::string bad = WriteFile("bad.txt", "NODE/E1\n# fine\n\nNODE\n");
  const std::string empty_id = WriteFile("empty-id.txt", "NODE/E1\nNODE/\n");
  // The same name written twice is refused, whereas an overlap between a pattern and a name is
  // accepted.
  const std::string twice = WriteFile("twice.txt", "NODE/E1\nNODE/E2\nNODE/E1\n");
  const RefusedRun cases[] = {
      {{"-elements-from", bad},
       "invalid value \"" + bad + "\" for flag -elements-from: line 4: not TYPE/ID: no \"/\""},
      {{"-elements-from", empty_id},
       "invalid value \"" + empty_id + "\" for flag -elements-from: line 2: the id after"},
      {{"-elements-from", twice},
       "invalid value \"" + twice + "\" for flag -elements-from: element NODE/E1 given twice"},
      {{"-elements-from", "/nonexistent/list"},
       "invalid value \"/nonexistent/list\" for flag -elements-from: cannot be read: No such file"},
      {{"-elements-from", ::testing::TempDir()},
       "invalid value \"" + ::testing::TempDir() +
           "\" for flag -elements-from: cannot be read: is a directory"},
      {{"-elements-from="}, "invalid value \"\" for flag -elements-from: empty path"},
      {{"-shard", "3/3"},
       "invalid value \"3/3\" for flag -shard: the shard K: out of range 0 to 2"},
      {{"-shard", "0/0"}, "invalid value \"0/0\" for flag -shard: the shard count N: out of range"},
      {{"-shard", "0/4097"}, "invalid value \"0/4097\" for flag -shard: the shard count N: out of"},
      {{"-shard", "-1/2"}, "invalid value \"-1/2\" for flag -shard: the shard K: out of range"},
      {{"-shard", "1"}, "invalid value \"1\" for flag -shard: not K/N"},
      {{"-shard", "a/2"}, "invalid value \"a/2\" for flag -shard: the shard K: not a whole"},
      {{"-shard"}, "flag needs an argument: -shard"},
  };
  CuttingProxy proxy(Sandbox()->port, /*seed=*/1, /*cut_one_in=*/0);
  // Without a listening proxy, the zero connections checked at the end would prove nothing.
  ASSERT_NE(proxy.port(), 0);
  ExpectRefused(db, proxy.port(), cases);
  EXPECT_EQ(proxy.Connections(), 0);
}

}  // namespace
}  // namespace client_robot::testing::selection_test
