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

// The lists of elements (the figures' and the rows') are written into the document's
// text one element at a time: the text is still the document's own dump, byte for byte,
// whether the lists are empty or not and whether the settings name no element (a list
// "elements" of its own, nested one level deeper), and in pieces the same as whole.
TEST(SummaryJsonTest, ListsOfElementsAreSetOutAsTheWholeDocumentIs) {
  struct Case {
    std::vector<std::string> elements;
    bool rows;
    std::vector<std::string> named;
  };
  const std::vector<Case> cases = {
      {{}, true, {}},
      {{"SMF/SZ_01"}, false, {"SMF/SZ_01"}},
      {{"SMF/SZ_01", "AMF/A\"1", "NODE/E000003"}, true, {}},
      {{"SMF/SZ_01", "AMF/AZ_07"}, true, {"SMF/*", "AMF/AZ_07"}},
  };
  for (const Case& c : cases) {
    RunStatistics statistics(c.elements, false, {}, Clock::time_point());
    statistics.SetPipelined(true);
    if (c.rows) {
      std::vector<RowRecord::ElementKey> keys;
      for (const std::string& name : c.elements) {
        keys.push_back(
            {.ne_type = name.substr(0, name.find('/')), .ne_id = name.substr(name.find('/') + 1)});
      }
      statistics.RecordRows(std::move(keys));
    }
    for (size_t e = 0; e < c.elements.size(); ++e) {
      CopyRecord inserted = Copy(e, 4);
      inserted.id = 100 + static_cast<int64_t>(e);
      statistics.RecordCopy(inserted);
      statistics.RecordCopy(Copy(e, 5));
      if (e == 0) statistics.RecordCopy(Copy(e, 6, {}, CopyOutcome::ConnectionLost().InDoubt()));
    }
    auto taken = statistics.SnapshotWithRows(Clock::time_point(std::chrono::seconds(1)));
    RunDescription description;
    description.version = "1.0.0";
    description.elements = c.named;
    RunEnding ending;
    ending.kind = RunEnding::Kind::kCount;
    const RunReport report{taken.run, description, ending, std::nullopt, 0, taken.rows};
    const std::string text = RenderSummaryJson(report);
    const auto document = nlohmann::ordered_json::parse(text);
    EXPECT_EQ(text, document.dump(2) + "\n");
    ASSERT_EQ(document["elements"].size(), c.elements.size()) << text;
    if (!c.elements.empty()) {
      EXPECT_EQ(document["elements"].back()["name"], c.elements.back());
    }
    if (c.rows) {
      ASSERT_EQ(document["rows"]["elements"].size(), c.elements.size()) << text;
      if (!c.elements.empty()) {
        EXPECT_EQ(document["rows"]["elements"][0]["in_doubt"].size(), 1u) << text;
      }
    } else {
      EXPECT_TRUE(document["rows"].is_null()) << text;
    }
    std::string pieces;
    RenderSummaryJsonTo(report, [&pieces](std::string_view piece) { pieces += piece; });
    EXPECT_EQ(pieces, text);
  }
}

}  // namespace
}  // namespace client_robot::report
