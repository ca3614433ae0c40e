// -from end to end: two processes copy side by side, each writing its summary document;
// the program combines the documents without a database, and the combined document's
// counts, series and histograms add up to both, and its page is that document's; a collision, a
// condition not held and a bad document end with their statuses.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "report/html_report.h"
#include "support/robot_process.h"
#include "support/sandbox.h"

namespace client_robot::testing {
namespace {

using Json = nlohmann::json;

std::string Template(const std::string& type, const std::string& id) {
  return "INSERT INTO alarm (alarm_seq, alarm_id, ne_id, ne_type, alarm_title, event_time) "
         "VALUES (1, 'A-" +
         id + "', '" + id + "', '" + type + "', 'Link down', '2024-03-05 09:07:02');\n";
}

int64_t SumOf(const Json& entries, const char* field) {
  int64_t sum = 0;
  for (const Json& entry : entries) sum += entry[field].get<int64_t>();
  return sum;
}

int64_t InBuckets(const Json& histogram) {
  int64_t sum = 0;
  for (const Json& bucket : histogram["buckets"]) sum += bucket[1].get<int64_t>();
  return sum;
}

// The program with `arguments` and no database at all: -from needs none.
std::unique_ptr<RobotProcess> Combining(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), CLIENT_ROBOT_BINARY);
  return std::make_unique<RobotProcess>(std::map<std::string, std::string>{{"ROBOT_DB_HOST", "-"}},
                                        RobotProcess::Streams::kSeparate, "", arguments);
}

TEST(CombinedDocumentsTest, DocumentsOfProcessesSideBySideAddUp) {
  REQUIRE_SANDBOX();
  ScratchDatabase db;
  db.Sql(Template("SMF", "SZ_01") + Template("AMF", "AZ_07"));
  auto first =
      RobotWith(db, {"-element=SMF/SZ_01", "-rate=150", "-duration=2s", "-summary-json=a.json"});
  auto second =
      RobotWith(db, {"-element=AMF/AZ_07", "-rate=50", "-duration=2s", "-summary-json=b.json"});
  ASSERT_TRUE(first->WaitEnd() && second->WaitEnd()) << "still running";
  ASSERT_EQ(first->ExitCode(), 0) << first->Err();
  ASSERT_EQ(second->ExitCode(), 0) << second->Err();
  const std::string a = first->dir() + "/a.json", b = second->dir() + "/b.json";
  const Json documents[] = {Json::parse(ReadWhole(a)), Json::parse(ReadWhole(b))};

  auto combining = Combining({"-from", a, "-from=" + b, "-summary-json", first->dir() + "/all.json",
                              "-report", first->dir() + "/all.html", "-expect=failed=0"});
  ASSERT_TRUE(combining->WaitEnd()) << "still running";
  ASSERT_EQ(combining->ExitCode(), 0) << combining->Err();
  const Json all = Json::parse(ReadWhole(first->dir() + "/all.json"));
  EXPECT_EQ(all["version"], 2);
  EXPECT_EQ(all["exit_status"], 0);
  // The page is the combined document's.
  const auto page = report::RenderHtmlReport(ReadWhole(first->dir() + "/all.json"));
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(ReadWhole(first->dir() + "/all.html"), *page);
  EXPECT_EQ(all["inserted"],
            documents[0]["inserted"].get<int64_t>() + documents[1]["inserted"].get<int64_t>());
  EXPECT_EQ(all["slots_due"],
            documents[0]["slots_due"].get<int64_t>() + documents[1]["slots_due"].get<int64_t>());
  EXPECT_EQ(all["settings"]["workers"], 2);
  ASSERT_EQ(all["elements"].size(), 2u);
  EXPECT_EQ(all["elements"][1]["name"], "AMF/AZ_07");
  // The series add up by wall-clock second, the histograms bucket by bucket.
  EXPECT_EQ(SumOf(all["seconds"], "inserted"), all["inserted"].get<int64_t>()) << all["seconds"];
  EXPECT_EQ(SumOf(all["seconds"], "slots_due"), all["slots_due"].get<int64_t>());
  // Seconds of the two runs that fell in one wall-clock second are one entry.
  EXPECT_GE(all["seconds"].size(),
            std::max(documents[0]["seconds"].size(), documents[1]["seconds"].size()));
  EXPECT_LE(all["seconds"].size(), documents[0]["seconds"].size() + documents[1]["seconds"].size());
  for (const char* histogram : {"latency_seconds", "latency_from_schedule_seconds"}) {
    EXPECT_EQ(InBuckets(all["histograms"][histogram]),
              InBuckets(documents[0]["histograms"][histogram]) +
                  InBuckets(documents[1]["histograms"][histogram]))
        << histogram;
  }
  EXPECT_EQ(all["latency_seconds"]["count"], all["inserted"]);
  EXPECT_DOUBLE_EQ(all["latency_seconds"]["max"].get<double>(),
                   std::max(documents[0]["latency_seconds"]["max"].get<double>(),
                            documents[1]["latency_seconds"]["max"].get<double>()));
  const std::string err = combining->Err();
  EXPECT_NE(err.find("\n  element SMF/SZ_01: "), std::string::npos) << err;
  EXPECT_NE(err.find("\n  verdict: passed\n"), std::string::npos) << err;

  // What ends otherwise, and how.
  std::ofstream(first->dir() + "/v1.json") << R"({"version": 1})";
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string says;
  };
  const Case cases[] = {
      {{"-from", a, "-expect=inserted>1000000"}, 6, "\n  expect inserted>1000000: not held ("},
      {{"-from", a, "-from", a}, 5, "client_robot: -from: collision: element SMF/SZ_01 in "},
      {{"-from", first->dir() + "/none.json"}, 2, "none.json: cannot be read\n"},
      {{"-from", first->dir() + "/v1.json"}, 2, "not a summary document of version 2"},
      {{"-from", a, "-rate=5"}, 2, "flag -from: documents are combined instead of copying"},
      {{"-from="}, 2, "invalid value \"\" for flag -from: empty path\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.back());
    auto robot = Combining(c.arguments);
    ASSERT_TRUE(robot->WaitEnd()) << "still running";
    EXPECT_EQ(robot->ExitCode(), c.status) << robot->Err();
    EXPECT_NE(robot->Err().find(c.says), std::string::npos) << robot->Err();
  }
}

}  // namespace
}  // namespace client_robot::testing
