#include "common/value_ranges.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace client_robot
