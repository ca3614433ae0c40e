/*
 * Checks both directions of the stage list text: parsing a comma-separated list of DURATION:RATE
 * into RateStage values, and formatting parsed stages back into text. Accepted lists are compared
 * stage by stage, refused ones by their exact error message.
 */
#include "replay/stage_list.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace client_robot::replay {
namespace {

using namespace std::chrono_literals;

TEST(ParseStagesTest, ReadsDurationsAndRatesAndStepsOfNoDuration) {
  struct Case {
    std::string text;
    std::vector<RateStage> stages;
  };
  const Case cases[] = {
      {"30s:100", {{30s, 100}}},
      {"30s:100,5m:5000,1m:5000", {{30s, 100}, {5min, 5000}, {1min, 5000}}},
      {"0:200,1m30s:200,0s:0.5,10m:0.5", {{0s, 200}, {90s, 200}, {0s, 0.5}, {10min, 0.5}}},
      {"500ms:0,1h:1e9", {{500ms, 0}, {1h, 1e9}}},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseStages(c.text);
    // The error is read only when the assertion fails, so a successful parse is never asked for
    // one.
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.stages) << c.text;
  }
  // Formatting normalizes: a bare 0 becomes 0s, and 90s stays in seconds because it is not a whole
  // number of minutes.
  EXPECT_EQ(FormatStages(*ParseStages("0:200,90s:200,1m:0.5,1500ms:3")),
            "0s:200,90s:200,1m:0.5,1500ms:3");
}

TEST(ParseStagesTest, RefusesWhatIsNotAStageListSayingWhich) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"", "no stage"},
      {"30s", "stage 1 (\"30s\"): not DURATION:RATE"},
      {"30s:100,", "stage 2 (\"\"): empty"},
      {"30s:100,,1m:5", "stage 2 (\"\"): empty"},
      {"30:100", "stage 1 (\"30:100\"): missing unit in duration"},
      {"-1s:100", "stage 1 (\"-1s:100\"): not a duration"},
      {"30s:fast", "stage 1 (\"30s:fast\"): the rate \"fast\" is not a number from 0 to 1e9"},
      {"30s:-5", "stage 1 (\"30s:-5\"): the rate \"-5\" is not a number from 0 to 1e9"},
      {"30s:2e9", "stage 1 (\"30s:2e9\"): the rate \"2e9\" is not a number from 0 to 1e9"},
      {"30s:nan", "stage 1 (\"30s:nan\"): the rate \"nan\" is not a number from 0 to 1e9"},
      {"1m:5,0s:100", "the last stage is a step (duration 0): no time would run at its rate"},
      {"100h:5,69h:5", "the stages last longer than 168h"},
  };
  // The 168h limit applies to the sum: 100h and 69h each pass alone but make 169h.
  for (const Case& c : cases) {
    const auto parsed = ParseStages(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
  // One stage plus 100 appended makes 101, just over the limit, while their 101 s stay far below
  // the duration limit.
  std::string many = "1s:1";
  for (int i = 0; i < 100; ++i) many += ",1s:1";
  EXPECT_EQ(ParseStages(many).error(), "more than 100 stages");
}

}  // namespace
}  // namespace client_robot::replay
