#include "report/summary_json.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "metrics/copy_record.h"

namespace client_robot::report {
namespace {

using namespace ::client_robot::metrics;  // the figures summed up

using Clock = std::chrono::steady_clock;

// A pipelined run names its depth and counts the failed copies the table may hold; a run
// without a pipeline has neither figure.
TEST(SummaryJsonTest, PipelinedRunGivesItsDepthAndTheCopiesInDoubt) {
  for (const int depth : {8, 0}) {
    RunStatistics statistics({"SMF/SZ_01"}, false, {}, Clock::time_point());
    statistics.SetPipelined(depth > 0);
    statistics.RecordCopy(Copy(0, 1));
    statistics.RecordCopy(Copy(0, 2, {}, CopyOutcome::ConnectionLost().InDoubt()));
    const RunSnapshot run = statistics.Snapshot(Clock::time_point(std::chrono::seconds(1)));
    RunDescription description;
    description.version = "1.0.0";
    description.elements = {"SMF/SZ_01"};
    description.pipeline = depth;
    RunEnding ending;
    ending.kind = RunEnding::Kind::kCount;
    const RunReport report{run, description, ending, std::nullopt};
    const auto document = nlohmann::json::parse(RenderSummaryJson(report));
    EXPECT_EQ(document["failed"], 1) << document;
    if (depth > 0) {
      EXPECT_EQ(document["in_doubt"], 1) << document;
      EXPECT_EQ(document["settings"]["pipeline"], depth) << document;
    } else {
      EXPECT_TRUE(document["in_doubt"].is_null()) << document;
      EXPECT_TRUE(document["settings"]["pipeline"].is_null()) << document;
    }
  }
}

}  // namespace
}  // namespace client_robot::report
