// Documents combined: the series by wall-clock second, even when the processes began their
// copies seconds apart; counts and histograms exactly.
#include "report/combined_documents.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "metrics/copy_record.h"
#include "report/summary_json.h"

namespace client_robot::report {
namespace {

using namespace ::client_robot::metrics;  // the figures summed up

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A document of one element at 10 a second for 3 s, its copies begun `begun` after `epoch`,
// one copy ending in the middle of each of its seconds, of `latency` each.
std::string Document(const std::string& element, std::chrono::system_clock::time_point epoch,
                     std::chrono::milliseconds begun, std::chrono::microseconds latency) {
  RunStatistics statistics({element}, true, epoch, Clock::time_point(),
                           ScheduleFigures{.latency_from_schedule = true, .rate = 10});
  statistics.KeepSeries(SlotTimes{.rate = 10});
  statistics.RecordCopyingStarted(Clock::time_point(begun));
  for (int s = 0; s < 3; ++s) {
    CopyRecord copy = Copy(0, s, latency, CopyOutcome::Inserted(), 0ms);
    copy.ended = s * 1s + 500ms;
    statistics.RecordCopy(copy);
  }
  const RunSnapshot run = statistics.Snapshot(Clock::time_point(begun + 3s), true);
  RunDescription description;
  description.version = "1.0.0";
  description.elements = {element};
  description.rate = 10;
  return RenderSummaryJson(RunReport{run, description, {.kind = RunEnding::Kind::kDuration}, {}});
}

class CombinedDocumentsTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = (directory_ / name).string();
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
  void TearDown() override { std::filesystem::remove_all(directory_); }

  std::filesystem::path directory_ = [] {
    auto path = std::filesystem::temp_directory_path() /
                ("combined_documents_test_" +
                 std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
                 std::to_string(Clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(path);
    return path;
  }();
};

TEST_F(CombinedDocumentsTest, SeriesAddUpByWallClockSecond) {
  const std::chrono::system_clock::time_point epoch{std::chrono::seconds(1'800'000'000)};
  // The second process began its copies 2 s after the first.
  const std::string a = Write("a.json", Document("SMF/SZ_01", epoch, 0ms, 400us));
  const std::string b = Write("b.json", Document("AMF/AZ_07", epoch, 2000ms, 900us));
  const auto combined = CombineDocuments({a, b});
  ASSERT_TRUE(combined) << combined.error();
  const RunSnapshot& run = combined->run;
  EXPECT_EQ(run.Inserted(), 6u);
  EXPECT_EQ(run.slots_due, 60u);
  EXPECT_EQ(run.copying, 5s);
  EXPECT_EQ(combined->description.rate, 20);
  ASSERT_EQ(run.seconds.size(), 5u);
  const uint64_t inserted[] = {1, 1, 2, 1, 1};
  const uint64_t due[] = {10, 10, 20, 10, 10};
  for (size_t s = 0; s < 5; ++s) {
    EXPECT_EQ(run.seconds[s].inserted, inserted[s]) << "second " << s;
    EXPECT_EQ(run.seconds[s].slots_due, due[s]) << "second " << s;
  }
  EXPECT_EQ(run.seconds[4].latency.max, 900us);
  // The histograms merged bucket by bucket: three copies of each latency.
  EXPECT_EQ(run.copy_latency.total, 6u);
  EXPECT_EQ(run.copy_latency.Percentile(0.5), run.copy_latency.Percentile(0.01));
  EXPECT_EQ(run.copy_latency.max, 900us);
  EXPECT_GT(run.copy_latency.Percentile(0.99), run.copy_latency.Percentile(0.5));
  EXPECT_TRUE(combined->collisions.empty());
  EXPECT_EQ(combined->ending.kind, RunEnding::Kind::kDuration);

  // The same element in two documents is a collision, named with both.
  const auto twice = CombineDocuments({a, a});
  ASSERT_TRUE(twice);
  ASSERT_EQ(twice->collisions.size(), 1u);
  EXPECT_EQ(twice->collisions[0], "SMF/SZ_01 in " + a + " and " + a);
}

TEST_F(CombinedDocumentsTest, WhatIsNoDocumentIsRefusedNamingIt) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const Case cases[] = {
      {"not json", "not JSON"},
      {R"({"version": 1})", "not a summary document of version 2 (its version: 1)"},
      {R"({"version": 2, "start_time": "yesterday"})", "start_time is not a UTC time"},
      {R"({"version": 2, "start_time": "2027-01-04T18:43:15.943Z"})", "not a summary document: "},
  };
  for (const Case& c : cases) {
    const std::string path = Write("bad.json", c.text);
    const auto combined = CombineDocuments({path});
    ASSERT_FALSE(combined) << c.text;
    EXPECT_TRUE(combined.error().starts_with(path + ": " + c.reason)) << combined.error();
  }
  EXPECT_EQ(CombineDocuments({(directory_ / "none.json").string()}).error(),
            (directory_ / "none.json").string() + ": cannot be read");
}

}  // namespace
}  // namespace client_robot::report
