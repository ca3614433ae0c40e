// The conditions of -expect: their text, and whether a run's figures hold them.
#include "report/expectations.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "metrics/copy_record.h"

namespace client_robot::report {
namespace {

using namespace ::client_robot::metrics;  // the figures summed up

using namespace std::chrono_literals;
using Measure = Expectation::Measure;
using Operator = Expectation::Operator;

// Checks how a comma-separated text becomes a list of conditions, and how those are judged against
// a run. ParseExpectations gives the conditions in the order written, or an error text.
// CheckExpectations takes them with a RunSnapshot and gives a Verdict: a result per condition and
// one overall answer. The last test records copies by hand to get figures that can be worked out
// on paper.
TEST(ExpectationsTest, ReadsMeasuresOperatorsAndValues) {
  // Where <= is written it must not be read as <, which would leave =1s as the value of p99.9.
  const auto parsed = ParseExpectations(
      "failed=0,rate>=0.99,p99<50ms,p99.9<=1s,mean<800us,"
      "max>1.5ms,inserted>1000,let_go<=3");
  ASSERT_TRUE(parsed) << parsed.error();
  struct Want {
    Measure measure;
    Operator op;
    // Durations are held in seconds, whatever unit was written: 50ms is 0.05.
    double value;
    // A fraction, not the percent written: p99.9 is 0.999. It is 0 for measures that are no
    // percentile.
    double quantile;
  };
  const Want wanted[] = {
      {Measure::kFailed, Operator::kEqual, 0, 0},
      {Measure::kRate, Operator::kGreaterOrEqual, 0.99, 0},
      {Measure::kPercentile, Operator::kLess, 0.05, 0.99},
      {Measure::kPercentile, Operator::kLessOrEqual, 1, 0.999},
      {Measure::kMean, Operator::kLess, 800e-6, 0},
      {Measure::kMax, Operator::kGreater, 1.5e-3, 0},
      {Measure::kInserted, Operator::kGreater, 1000, 0},
      {Measure::kLetGo, Operator::kLessOrEqual, 3, 0},
  };
  // Ends the test on a mismatch, since the loop uses one index for both lists.
  ASSERT_EQ(parsed->size(), std::size(wanted));
  for (size_t i = 0; i < parsed->size(); ++i) {
    const Expectation& got = (*parsed)[i];
    EXPECT_EQ(got.measure, wanted[i].measure) << got.text;
    EXPECT_EQ(got.op, wanted[i].op) << got.text;
    EXPECT_DOUBLE_EQ(got.value, wanted[i].value) << got.text;
    EXPECT_DOUBLE_EQ(got.quantile, wanted[i].quantile) << got.text;
  }
  EXPECT_EQ((*parsed)[2].text, "p99<50ms");
}

TEST(ExpectationsTest, RefusesWhatIsNotAConditionSayingWhich) {
  struct Case {
    std::string text;
    // Compared whole, so new wording in the parser needs the same change here. Conditions count
    // from 1, and a trailing comma opens an empty one, refused as condition 2.
    std::string error;
  };
  // In mean<<1s and failed=>0 an operator is found, < and =; what follows it, <1s and >0, is
  // refused as a value.
  const Case cases[] = {
      {"", "no condition"},
      {"failed", "condition 1 (\"failed\"): no operator (<, <=, >, >= or =)"},
      {"failed=0,", "condition 2 (\"\"): no operator (<, <=, >, >= or =)"},
      {"speed>3",
       "condition 1 (\"speed>3\"): unknown measure \"speed\" (failed, inserted, let_go, "
       "rate, pN, mean or max)"},
      {"failed<-1", "condition 1 (\"failed<-1\"): failed takes a whole number of copies"},
      {"failed=0.5", "condition 1 (\"failed=0.5\"): failed takes a whole number of copies"},
      {"rate>=high",
       "condition 1 (\"rate>=high\"): rate takes a decimal number, the copies "
       "inserted over the slots due"},
      {"p99<50", "condition 1 (\"p99<50\"): p99 takes a duration with its unit (ns, us, ms or s)"},
      {"p99<50m",
       "condition 1 (\"p99<50m\"): p99 takes a duration with its unit (ns, us, ms or s)"},
      {"p0<1s", "condition 1 (\"p0<1s\"): p0 is not a percentile (p0.1, p50, p99, p100 ...)"},
      {"p101<1s", "condition 1 (\"p101<1s\"): p101 is not a percentile (p0.1, p50, p99, p100 ...)"},
      {"mean<<1s", "condition 1 (\"mean<<1s\"): mean takes a duration such as 50ms"},
      {"failed=>0", "condition 1 (\"failed=>0\"): failed takes a whole number of copies"},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseExpectations(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error(), c.error) << c.text;
  }
}

TEST(ExpectationsTest, ChecksTheFiguresOfTheRun) {
  using Clock = std::chrono::steady_clock;
  RunStatistics statistics({"SMF/SZ_01"}, true, {}, Clock::time_point(),
                           ScheduleFigures{.latency_from_schedule = true, .rate = 100});
  statistics.RecordCopyingStarted(Clock::time_point());
  // 98 copies of 1 ms from schedule, one of 60 ms; one failed; 10 s at 100/s is 1000 due.
  for (int i = 0; i < 98; ++i) {
    statistics.RecordCopy(Copy(0, i, 800us, CopyOutcome::Inserted(), 200us));
  }
  // Time from schedule is the delay plus the copy's own time: 50 ms + 10 ms = 60 ms.
  statistics.RecordCopy(Copy(0, 98, 10ms, CopyOutcome::Inserted(), 50ms));
  statistics.RecordCopy(Copy(0, 99, 1ms, CopyOutcome::ServerError(1644), 0ms));
  const RunSnapshot run = statistics.Snapshot(Clock::time_point(10s));
  // The rate divides by this figure: 99 inserted over 1000 due is 0.0990.
  ASSERT_EQ(run.slots_due, 1000u);
  struct Case {
    std::string text;
    bool held;
    // The run's own figure, not the bound. For the mean it is (98 x 1 ms + 60 ms) / 99 = 1.596 ms,
    // shown as 1.60 ms.
    std::string shown;
  };
  const Case cases[] = {
      {"failed=0", false, "1"},
      {"failed<=1", true, "1"},
      {"inserted>=99", true, "99"},
      {"rate>=0.99", false, "0.0990"},
      {"rate<0.1", true, "0.0990"},
      {"let_go=0", true, "0"},
      {"p50<2ms", true, "1.01 ms"},  // the middle of the bucket of 1 ms
      // The largest, never above it: 60 ms.
      {"p99.9<=60ms", true, "60.00 ms"},
      {"max<50ms", false, "60.00 ms"},
      // Of the 99 inserted copies: the failed one's 1 ms is no latency.
      {"mean<2ms", true, "1.60 ms"},
  };
  for (const Case& c : cases) {
    const Verdict verdict = CheckExpectations(*ParseExpectations(c.text), run);
    ASSERT_EQ(verdict.results.size(), 1u);
    EXPECT_EQ(verdict.results[0].held, c.held) << c.text;
    EXPECT_EQ(verdict.results[0].shown, c.shown) << c.text;
    EXPECT_EQ(verdict.held, c.held) << c.text;
    // Follows the measure, not the outcome: failed=0 does not hold and failed<=1 does, yet both
    // set it.
    EXPECT_EQ(verdict.bounds_failures, c.text.starts_with("failed")) << c.text;
  }
  // Without copies a latency has no figure, and the condition does not hold.
  RunStatistics empty({"SMF/SZ_01"}, false, {}, Clock::time_point());
  // One condition that does not hold is enough to fail the verdict, though failed=0 holds here.
  const Verdict none = CheckExpectations(*ParseExpectations("p99<1s,failed=0"),
                                         empty.Snapshot(Clock::time_point(1s)));
  EXPECT_FALSE(none.held);
  EXPECT_EQ(none.results[0].shown, "-");
  EXPECT_TRUE(none.results[1].held);
}

}  // namespace
}  // namespace client_robot::report
