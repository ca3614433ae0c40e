// The HTML report (-report) end to end: client_robot runs as a child process against a
// scratch database of the sandbox MariaDB and writes the page; it is the page of the JSON
// document the same run wrote, and a path that cannot be written ends the start.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "report/html_report.h"
#include "support/cutting_proxy.h"
#include "support/refused_runs.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing {
namespace {

std::string ReportTemplate(int64_t seq) {
  return "INSERT INTO alarm (alarm_seq, alarm_id, ne_id, ne_type, alarm_title, event_time) "
         "VALUES (" +
         std::to_string(seq) + ", 'A-" + std::to_string(seq) +
         "', 'SZ_01', 'SMF', 'Link down', '2024-03-05 09:07:02');\n";
}

// A bounded run and a stopped one each leave the page of their JSON document, whole (no
// temporary file left), with the copies the table holds; -report alone turns the full
// report on as -summary-json does.
TEST(ReportTest, TheRunLeavesThePageOfItsJsonDocument) {
  REQUIRE_SANDBOX();
  struct Case {
    std::vector<std::string> arguments;
    bool stopped;
  };
  const Case cases[] = {
      {{"-count=40", "-summary-json=summary.json", "-report=report.html"}, false},
      {{"-stages=0s:200,1m:200", "-summary-json=summary.json", "-report=report.html"}, true},
      {{"-count=40", "-report=report.html"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[0] + (c.arguments.size() > 2 ? " with -summary-json" : ""));
    ScratchDatabase db;
    db.Sql(ReportTemplate(1));
    auto robot = RobotWith(db, c.arguments);
    if (c.stopped) {
      ASSERT_TRUE(WaitFor([&] { return robot->Ended() || Count(db, "alarm_seq > 1") > 50; }));
      ASSERT_FALSE(robot->Ended()) << robot->Err();
      ASSERT_EQ(kill(robot->pid(), SIGINT), 0);
    }
    ASSERT_TRUE(robot->WaitEnd()) << "still running";
    const std::string err = robot->Err();
    const std::string page = ReadWhole(robot->dir() + "/report.html");
    ASSERT_TRUE(page.starts_with("<!DOCTYPE html>")) << err;
    EXPECT_FALSE(std::filesystem::exists(robot->dir() + "/report.html.tmp"));
    const std::string inserted = std::to_string(Count(db, "alarm_seq > 1"));
    EXPECT_NE(page.find("<th scope=\"row\">Inserted</th><td>" + inserted + " ("), std::string::npos)
        << page;
    EXPECT_NE(page.find(c.stopped ? "<td>signal</td>" : "<td>count</td>"), std::string::npos);
    // The full summary, which -report turns on as -summary-json does.
    EXPECT_NE(err.find(c.stopped ? "\n  ended by: SIGINT\n" : "\n  ended by: the count (-count)\n"),
              std::string::npos)
        << err;
    if (c.arguments.size() > 2) {
      const auto from_document =
          report::RenderHtmlReport(ReadWhole(robot->dir() + "/summary.json"));
      ASSERT_TRUE(from_document.has_value()) << from_document.error();
      EXPECT_EQ(page, *from_document);
    }
  }
}

TEST(ReportTest, ABadPathEndsWithStatusTwoBeforeAnythingConnects) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  CuttingProxy proxy(Sandbox()->port, /*seed=*/1, /*cut_one_in=*/0);
  ASSERT_NE(proxy.port(), 0);
  const RefusedRun cases[] = {
      {{"-report="}, "invalid value \"\" for flag -report: empty path\n", true},
      {{"-report"}, "flag needs an argument: -report\n", true},
      {{"-count=5", "-report=no/such/dir/report.html"},
       "client_robot: -report: cannot create no/such/dir/report.html.tmp\n",
       false},
      {{"-count=5", "-report=."}, "client_robot: -report: . is a directory\n", false},
  };
  ExpectRefused(db, proxy.port(), cases);
  EXPECT_EQ(proxy.Connections(), 0);
}

}  // namespace
}  // namespace client_robot::testing
