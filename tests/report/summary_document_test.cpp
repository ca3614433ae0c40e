#include "report/summary_document.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "metrics/copy_record.h"

namespace client_robot::report {
namespace {

using namespace ::client_robot::metrics;  // the figures summed up

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// A document path in a directory of the test's own, and a run of one inserted copy.
class SummaryDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("summary_document_unit_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "run.json").string();
    statistics_.RecordCopy(Copy(0, 1));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::unique_ptr<SummaryDocument> Open(std::vector<Expectation> expectations = {}) {
    RunDescription description;
    description.version = "1.0.0";
    description.elements = {"SMF/SZ_01"};
    auto document =
        SummaryDocument::Open({.document = path_}, description, std::move(expectations));
    EXPECT_TRUE(document.has_value());
    return document ? std::move(*document) : nullptr;
  }
  RunSnapshot Now() { return statistics_.Snapshot(Clock::time_point(std::chrono::seconds(1))); }
  Json Read() const {
    std::ifstream file(path_);
    std::stringstream text;
    text << file.rdbuf();
    return Json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  }

  std::filesystem::path dir_;
  std::string path_;
  RunStatistics statistics_{{"SMF/SZ_01"}, false, {}, Clock::time_point()};
};

// The summary's report is what the document tells, with the status the process ends
// with; only the first write counts, as only the first report does.
TEST_F(SummaryDocumentTest, TellsTheKeptReportOnceWithTheExitStatus) {
  auto document = Open();
  ASSERT_NE(document, nullptr);
  const RunSnapshot run = Now();
  const RunDescription description;
  document->Keep(RunReport{run, description, RunEnding{.kind = RunEnding::Kind::kCount}, {}});
  document->Keep(RunReport{run, description, RunEnding{.kind = RunEnding::Kind::kSignal}, {}});
  const RunEnding unfinished{.kind = RunEnding::Kind::kStartFailed, .error = "not this"};
  ASSERT_TRUE(document->Write(3, Now(), unfinished));
  const Json written = Read();
  EXPECT_EQ(written["ended_by"], "count") << written;
  EXPECT_EQ(written["exit_status"], 3);
  EXPECT_TRUE(written["error"].is_null());
  EXPECT_EQ(written["settings"]["elements"][0], "SMF/SZ_01")
      << "the description it was opened with";

  std::filesystem::remove(path_);
  ASSERT_TRUE(document->Write(143, Now(), unfinished));
  EXPECT_FALSE(std::filesystem::exists(path_)) << "a second write does nothing";
}

// A run that never summed itself up is told as ended by its failed start, the reason
// given, and none of its conditions held.
TEST_F(SummaryDocumentTest, AStartThatFailedGivesItsReasonAndHoldsNoCondition) {
  auto conditions = ParseExpectations("failed=0,inserted>=0");
  ASSERT_TRUE(conditions.has_value());
  auto document = Open(*conditions);
  ASSERT_NE(document, nullptr);
  ASSERT_TRUE(document->Write(
      2, Now(), {.kind = RunEnding::Kind::kStartFailed, .error = "db error unreachable"}));
  const Json written = Read();
  EXPECT_EQ(written["ended_by"], "start_failed") << written;
  EXPECT_EQ(written["error"], "db error unreachable");
  EXPECT_EQ(written["exit_status"], 2);
  EXPECT_EQ(written["expectations"]["passed"], false);
  ASSERT_EQ(written["expectations"]["conditions"].size(), 2u);
  for (const Json& condition : written["expectations"]["conditions"]) {
    EXPECT_EQ(condition["held"], false) << condition;
    EXPECT_TRUE(condition["observed"].is_null()) << condition;
  }
}

}  // namespace
}  // namespace client_robot::report
