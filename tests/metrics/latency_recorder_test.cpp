// The fine latency buckets behind the progress and summary percentiles.
#include "metrics/latency_recorder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace client_robot::metrics {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

TEST(LatencyRecorderTest, EveryDurationFallsInsideItsBucketWhichIsAtMostOneThirtySecondWide) {
  size_t previous = 0;
  for (uint64_t ns = 0; ns < (uint64_t{1} << 39); ns = ns < 200 ? ns + 1 : ns + ns / 97) {
    const size_t bucket = LatencyBucketOf(ns);
    SCOPED_TRACE(ns);
    ASSERT_LT(bucket, kLatencyBucketCount);
    ASSERT_GE(bucket, previous);  // ordered like the durations
    ASSERT_LE(LatencyBucketLow(bucket), ns);
    ASSERT_LT(ns, LatencyBucketLow(bucket) + LatencyBucketWidth(bucket));
    ASSERT_LE(LatencyBucketWidth(bucket) * 32, std::max<uint64_t>(LatencyBucketLow(bucket), 32));
    previous = bucket;
  }
  // Past the largest bucket everything lands in the last one.
  EXPECT_EQ(LatencyBucketOf(~uint64_t{0}), kLatencyBucketCount - 1);
}

TEST(LatencyRecorderTest, PercentilesAreWithinOneSixtyFourthOfTheExactOnes) {
  LatencyRecorder recorder;
  // 1 us to 10 ms in steps of 1 us: the exact q-percentile is ceil(q * 10000) us.
  for (int us = 1; us <= 10000; ++us) recorder.Record(microseconds(us));
  const LatencySnapshot snapshot = recorder.Snapshot();
  EXPECT_EQ(snapshot.total, 10000u);
  EXPECT_EQ(snapshot.max, microseconds(10000));
  for (const double q : {0.5, 0.9, 0.99, 0.999, 1.0}) {
    SCOPED_TRACE(q);
    const double exact = std::ceil(q * 10000) * 1000;
    const auto got = snapshot.Percentile(q);
    ASSERT_TRUE(got.has_value());
    EXPECT_NEAR(static_cast<double>(got->count()), exact, exact / 64);
    EXPECT_LE(*got, snapshot.max);
  }
}

TEST(LatencyRecorderTest, EmptyHasNoPercentileAndAnIntervalCountsOnlyItsOwnDurations) {
  LatencyRecorder recorder;
  EXPECT_FALSE(recorder.Snapshot().Percentile(0.5).has_value());
  for (int i = 0; i < 100; ++i) recorder.Record(microseconds(100));
  const LatencySnapshot before = recorder.Snapshot();
  for (int i = 0; i < 10; ++i) recorder.Record(std::chrono::milliseconds(5));
  const LatencySnapshot interval = recorder.Snapshot().Since(before);
  EXPECT_EQ(interval.total, 10u);
  EXPECT_NEAR(static_cast<double>(interval.Percentile(0.5)->count()), 5e6, 5e6 / 64);
  EXPECT_FALSE(before.Since(before).Percentile(0.99).has_value());
  // A negative duration (a clock step) counts as 0, not as a huge one.
  recorder.Record(nanoseconds(-5));
  EXPECT_EQ(recorder.Snapshot().counts[0], 1u);
}

TEST(LatencyRecorderTest, IntervalMaxIsTakenAndStartsAgain) {
  LatencyRecorder recorder;
  recorder.Record(microseconds(300));
  recorder.Record(microseconds(700));
  EXPECT_EQ(recorder.TakeIntervalMax(), microseconds(700));
  EXPECT_EQ(recorder.TakeIntervalMax(), nanoseconds(0));
  recorder.Record(microseconds(200));
  EXPECT_EQ(recorder.TakeIntervalMax(), microseconds(200));
  EXPECT_EQ(recorder.Snapshot().max, microseconds(700));  // the run's max stays
}

}  // namespace
}  // namespace client_robot::metrics
