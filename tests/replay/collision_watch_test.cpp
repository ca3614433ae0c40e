// The collision watch and what it relies on in the plan: the highest number taken per
// element (read from the plan's count alone), the stop of one element, and the decision
// that another writer uses an element's numbers, driven with a scripted table.
#include "replay/collision_watch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "replay/copy_plan.h"

namespace client_robot::replay {
namespace {

using alarm_store::ElementNumbers;

Alarm WatchedTemplate(const std::string& id) {
  Alarm alarm;
  alarm.AlarmId = id;
  return alarm;
}

// SMF/A with two templates from 10, AMF/none without any, AMF/B with one from -4.
std::vector<ElementStart> ThreeElements() {
  std::vector<ElementStart> elements;
  elements.push_back({{"SMF", "A"}, {WatchedTemplate("a1"), WatchedTemplate("a2")}, 10});
  elements.push_back({{"AMF", "none"}, {}, 99});
  elements.push_back({{"AMF", "B"}, {WatchedTemplate("b1")}, -4});
  return elements;
}

TEST(CopyPlanStopTest, HighestTakenFollowsEveryCopyTaken) {
  CopyPlan plan(ThreeElements());
  EXPECT_EQ(plan.HighestTaken(0), 10);
  EXPECT_EQ(plan.HighestTaken(1), 99);
  EXPECT_EQ(plan.HighestTaken(2), -4);
  std::map<size_t, int64_t> highest = {{0, 10}, {1, 99}, {2, -4}};
  for (int i = 0; i < 8; ++i) {
    const CopyTicket ticket = plan.Take();
    highest[ticket.element] = ticket.seq;
    for (const auto& [element, seq] : highest) {
      EXPECT_EQ(plan.HighestTaken(element), seq) << "after copy " << i << ", element " << element;
    }
  }
}

TEST(CopyPlanStopTest, StoppedElementIsSkippedUntilNoneIsLeft) {
  CopyPlan plan(ThreeElements());
  // An element without templates never counted as going.
  EXPECT_FALSE(plan.StopElement(1));
  EXPECT_FALSE(plan.StopElement(0));
  EXPECT_FALSE(plan.StopElement(0)) << "a second stop of the same element";
  for (int i = 0; i < 5; ++i) {
    const auto ticket = plan.TakeGoing();
    ASSERT_TRUE(ticket);
    EXPECT_EQ(ticket->source->AlarmId, "b1");
    // Its numbers go on from where they were: the other element's turns use none of them.
    EXPECT_EQ(ticket->seq, -3 + i);
  }
  EXPECT_TRUE(plan.StopElement(2)) << "the last element going";
  EXPECT_FALSE(plan.TakeGoing());
}

TEST(FindCollisionTest, OnlyAnotherWritersNumbersCount) {
  struct Case {
    const char* what;
    ElementNumbers numbers;
    int64_t highest_taken;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {"nothing above the bound", {0, 0, std::nullopt}, 50, std::nullopt},
      {"this run's numbers, some still in flight", {7, 7, 48}, 50, std::nullopt},
      {"all numbers taken stored", {10, 10, 50}, 50, std::nullopt},
      {"a number beyond any taken",
       {3, 3, 51},
       50,
       "the table holds alarm_seq 51, beyond the 50 taken here"},
      {"a number stored twice", {11, 10, 50}, 50, "1 rows above alarm_seq 40 repeat a number"},
      {"beyond and twice: the higher number tells",
       {12, 10, 70},
       50,
       "the table holds alarm_seq 70, beyond the 50 taken here"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FindCollision(c.numbers, 40, c.highest_taken), c.found) << c.what;
  }
}

// A table scripted per element: what each read returns, and the bounds asked for.
struct ScriptedTable {
  std::map<size_t, std::vector<mysql::Result<ElementNumbers>>> answers;
  std::map<size_t, std::vector<int64_t>> asked;

  ReadElementNumbers Reader() {
    return [this](size_t element, int64_t above) -> mysql::Result<ElementNumbers> {
      asked[element].push_back(above);
      auto& queue = answers[element];
      if (queue.empty()) return ElementNumbers{};
      auto answer = std::move(queue.front());
      queue.erase(queue.begin());
      return answer;
    };
  }
};

TEST(CollisionWatchTest, BoundTrailsTwoChecksAndAStoppedElementIsNoLongerRead) {
  CopyPlan plan(ThreeElements());
  ScriptedTable table;
  int all_stopped = 0;
  CollisionWatch watch(plan, {"SMF/A", "AMF/none", "AMF/B"}, WatchSource{table.Reader()},
                       [&] { ++all_stopped; });
  // Check 1 at the start; then 3 copies (a1 11, a2 12, b1 -3), check 2; then 3 more
  // (13, 14, -2), check 3, where B's table shows a number it has not taken.
  table.answers[2] = {ElementNumbers{}, ElementNumbers{1, 1, -3}, ElementNumbers{3, 3, 5}};
  watch.Check();
  for (int i = 0; i < 3; ++i) plan.Take();
  watch.Check();
  for (int i = 0; i < 3; ++i) plan.Take();
  watch.Check();
  EXPECT_EQ(table.asked[0], (std::vector<int64_t>{10, 10, 10}));
  EXPECT_EQ(table.asked[2], (std::vector<int64_t>{-4, -4, -4}));
  EXPECT_TRUE(table.asked[1].empty()) << "an element without templates was read";
  EXPECT_TRUE(watch.Collided());
  EXPECT_TRUE(plan.Stopped(2));
  EXPECT_FALSE(plan.Stopped(0));
  EXPECT_EQ(all_stopped, 0);

  watch.Check();  // the bound of A is now its highest number after check 2
  EXPECT_EQ(table.asked[0].back(), 12);
  EXPECT_EQ(table.asked[2].size(), 3u) << "a stopped element was read again";
  // A repeated number stops A, the last one going.
  table.answers[0] = {ElementNumbers{4, 3, 14}};
  watch.Check();
  EXPECT_TRUE(plan.Stopped(0));
  EXPECT_EQ(all_stopped, 1);
  EXPECT_FALSE(plan.TakeGoing());
}

TEST(CollisionWatchTest, FailedReadIsTriedAtTheNextCheckWithTheSameBound) {
  CopyPlan plan(ThreeElements());
  ScriptedTable table;
  CollisionWatch watch(plan, {"SMF/A", "AMF/none", "AMF/B"}, WatchSource{table.Reader()}, [] {});
  table.answers[0] = {std::unexpected(mysql::Error("invalid connection")),
                      std::unexpected(mysql::Error("invalid connection")),
                      ElementNumbers{2, 2, 12}};
  for (int i = 0; i < 3; ++i) plan.Take();
  watch.Check();
  watch.Check();
  watch.Check();
  EXPECT_EQ(table.asked[0], (std::vector<int64_t>{10, 10, 10}));
  EXPECT_FALSE(watch.Collided());
}

}  // namespace
}  // namespace client_robot::replay
