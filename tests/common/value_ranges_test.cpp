#include "common/value_ranges.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

namespace client_robot {
namespace {

// Values in the orders a run's copies report them: the set is the same whatever the order,
// its ranges merged, a value held twice counted once.
TEST(ValueRangesTest, AnyOrderGivesTheSameMergedRanges) {
  struct Case {
    const char* name;
    std::vector<int64_t> values;
    std::vector<ValueRange> ranges;
  };
  const Case cases[] = {
      {"in order", {3, 4, 5, 6}, {{3, 6}}},
      {"backwards", {6, 5, 4, 3}, {{3, 6}}},
      {"a gap filled last", {3, 5, 6, 4}, {{3, 6}}},
      {"held twice", {3, 3, 4, 4}, {{3, 4}}},
      {"gaps kept", {1, 2, 4, 7, 8}, {{1, 2}, {4, 4}, {7, 8}}},
      {"before everything", {10, 11, 12, 1}, {{1, 1}, {10, 12}}},
      // More than a short walk from the back: found by the search.
      {"far from the back",
       {20, 22, 24, 26, 28, 30, 32, 34, 36, 38, 40, 42, 21},
       {{20, 22},
        {24, 24},
        {26, 26},
        {28, 28},
        {30, 30},
        {32, 32},
        {34, 34},
        {36, 36},
        {38, 38},
        {40, 40},
        {42, 42}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValueRanges ranges;
    for (const int64_t value : c.values) ranges.Add(value);
    EXPECT_EQ(ranges.Ranges(), c.ranges);
    EXPECT_TRUE(WellFormed(ranges.Ranges()));
    EXPECT_EQ(ranges.Count(), CountOf(c.ranges));
  }
}

// Thousands of values arriving a little out of order, as keys from several workers: one
// range, never one a value.
TEST(ValueRangesTest, NearlyOrderedValuesStayOneRange) {
  ValueRanges ranges;
  for (int64_t base = 0; base < 10'000; base += 8) {
    for (const int64_t offset : {3, 0, 1, 7, 2, 5, 4, 6}) ranges.Add(base + offset);
  }
  EXPECT_EQ(ranges.Ranges(), (std::vector<ValueRange>{{0, 9'999}}));
  EXPECT_EQ(ranges.Count(), 10'000u);
}

TEST(ValueRangesTest, WellFormedRefusesOverlapsAdjacencyAndDisorder) {
  EXPECT_TRUE(WellFormed({}));
  EXPECT_TRUE(WellFormed({{1, 2}, {4, 5}}));
  EXPECT_FALSE(WellFormed({{2, 1}}));
  EXPECT_FALSE(WellFormed({{1, 2}, {3, 5}})) << "adjacent: one range";
  EXPECT_FALSE(WellFormed({{1, 4}, {3, 5}}));
  EXPECT_FALSE(WellFormed({{4, 5}, {1, 2}}));
}

// Keys a server gives in steps (auto_increment_increment 2 or 3): one range per residue,
// whatever the order, a value between two of the step's never joining them.
TEST(ValueRangesTest, ValuesInStepsStayRangesOfThatStep) {
  struct Case {
    const char* name;
    int64_t step;
    std::vector<int64_t> values;
    std::vector<ValueRange> ranges;
  };
  const Case cases[] = {
      {"in order", 2, {1, 3, 5, 7}, {{1, 7}}},
      {"backwards", 2, {7, 5, 3, 1}, {{1, 7}}},
      {"a gap filled last", 3, {2, 8, 11, 5}, {{2, 11}}},
      {"held twice", 2, {4, 6, 4, 6}, {{4, 6}}},
      {"a failed insert's key left out", 2, {1, 3, 7, 9}, {{1, 3}, {7, 9}}},
      // Two nodes' keys through one balancer: a range each, ordered by residue.
      {"two residues", 2, {1, 2, 3, 4, 5, 6}, {{2, 6}, {1, 5}}},
      {"a value off the step", 3, {1, 4, 5, 7}, {{1, 7}, {5, 5}}},
      {"negative values", 2, {-3, -1, 1}, {{-3, 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ValueRanges ranges(c.step);
    for (const int64_t value : c.values) ranges.Add(value);
    EXPECT_EQ(ranges.Ranges(), c.ranges);
    EXPECT_TRUE(WellFormed(ranges.Ranges(), c.step));
    EXPECT_EQ(ranges.Count(), CountOf(c.ranges, c.step));
    // The same values as ordered batches give the same ranges.
    ValueRanges batched(c.step);
    std::vector<int64_t> values = c.values;
    OrderForRanges(values, c.step);
    batched.AddOrdered(values);
    EXPECT_EQ(batched.Ranges(), c.ranges);
    EXPECT_EQ(batched.Count(), ranges.Count());
  }
}

// Batches from several recorders, each ordered, landing among each other's ranges and
// repeating values: the same set as the values added one by one, in the same ranges.
TEST(ValueRangesTest, OrderedBatchesGiveWhatSingleValuesGive) {
  for (const int64_t step : {1, 2, 3}) {
    SCOPED_TRACE(step);
    ValueRanges single(step);
    ValueRanges batched(step);
    std::mt19937_64 random(static_cast<uint64_t>(step));
    for (int batch = 0; batch < 200; ++batch) {
      std::vector<int64_t> values;
      const int64_t base = batch * 40 * step;
      for (int i = 0; i < 64; ++i) {
        // Mostly the step's values near the batch's base, now and then another residue or
        // a value far back.
        int64_t value = base + static_cast<int64_t>(random() % 120) * step;
        if (random() % 16 == 0) value += 1;
        if (random() % 32 == 0) value = static_cast<int64_t>(random() % 4000);
        values.push_back(value);
      }
      for (const int64_t value : values) single.Add(value);
      OrderForRanges(values, step);
      batched.AddOrdered(values);
      ASSERT_EQ(batched.Ranges(), single.Ranges()) << "batch " << batch;
      ASSERT_EQ(batched.Count(), single.Count());
      ASSERT_TRUE(WellFormed(batched.Ranges(), step));
    }
  }
}

TEST(ValueRangesTest, WellFormedWithAStepRefusesOffStepRangesAndAdjacency) {
  EXPECT_TRUE(WellFormed({{1, 7}, {11, 13}}, 2));
  EXPECT_TRUE(WellFormed({{2, 6}, {1, 5}}, 2)) << "two residues, each in order";
  EXPECT_FALSE(WellFormed({{1, 6}}, 2)) << "6 is off the step from 1";
  EXPECT_FALSE(WellFormed({{1, 7}, {9, 11}}, 2)) << "a step apart: one range";
  EXPECT_FALSE(WellFormed({{1, 5}, {2, 6}}, 2)) << "residues out of order";
  EXPECT_FALSE(WellFormed({{1, 7}, {5, 9}}, 2));
  EXPECT_FALSE(WellFormed({{1, 2}}, 0));
  EXPECT_EQ(CountOf({{1, 7}, {11, 13}}, 2), 6u);
  EXPECT_EQ(CountOf({{1, 7}}), 7u);
}

}  // namespace
}  // namespace client_robot
