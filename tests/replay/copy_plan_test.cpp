/*
 * Builds CopyPlan objects from per-element template lists and start numbers, then checks the
 * tickets that Take hands out. Order and numbering are checked over two passes, the wrap at the
 * top of the range with a single template, and concurrent use by threads that share one plan. Each
 * element counts on its own, and its first copy carries its start number plus one.
 */
#include "replay/copy_plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace client_robot::replay {
namespace {

Alarm Template(const std::string& id) {
  Alarm alarm;
  alarm.AlarmId = id;
  return alarm;
}

TEST(CopyPlanTest, PassTakesEachElementsTemplatesInTurnWithItsOwnNumbers) {
  std::vector<ElementStart> elements;
  elements.push_back({{"SMF", "SZ_01"}, {Template("a1"), Template("a2")}, 10});
  elements.push_back({{"AMF", "none"}, {}, 99});  // no templates: no copies
  elements.push_back({{"AMF", "X"}, {Template("b1")}, -4});
  CopyPlan plan(std::move(elements));
  ASSERT_FALSE(plan.Empty());
  struct Expected {
    std::string id;
    int64_t seq;
    bool ends_pass;
  };
  // The second pass goes on where the first stopped: a1 gets 13 because a1 and a2 used 11 and 12.
  // Only b1 ends a pass, being the last template of the last element that has one.
  const Expected expected[] = {{"a1", 11, false}, {"a2", 12, false}, {"b1", -3, true},
                               {"a1", 13, false}, {"a2", 14, false}, {"b1", -2, true}};
  for (const Expected& e : expected) {
    const CopyTicket ticket = plan.Take();
    EXPECT_EQ(ticket.source->AlarmId, e.id);
    EXPECT_EQ(ticket.seq, e.seq) << e.id;
    EXPECT_EQ(ticket.ends_pass, e.ends_pass) << e.id;
  }
}

TEST(CopyPlanTest, NumbersWrapAtTheTopAndNoTemplatesIsEmpty) {
  std::vector<ElementStart> top;
  top.push_back({{"SMF", "SZ_01"}, {Template("t")}, std::numeric_limits<int64_t>::max() - 1});
  CopyPlan plan(std::move(top));
  EXPECT_EQ(plan.Take().seq, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(plan.Take().seq, std::numeric_limits<int64_t>::min());

  std::vector<ElementStart> none;
  none.push_back({{"SMF", "SZ_01"}, {}, 5});
  EXPECT_TRUE(CopyPlan(std::move(none)).Empty());
}

TEST(CopyPlanTest, WorkersTakingAtOnceGetEveryNumberOnce) {
  std::vector<ElementStart> elements;
  elements.push_back({{"A", "1"}, {Template("a"), Template("b"), Template("c")}, 0});
  // B starts far above any number A reaches here, so one set can hold both ranges and a missing or
  // repeated number shows in its size.
  elements.push_back({{"B", "2"}, {Template("d")}, 1'000'000});
  CopyPlan plan(std::move(elements));
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  std::vector<std::vector<int64_t>> taken(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) taken[t].push_back(plan.Take().seq);
    });
  }
  for (auto& thread : threads) thread.join();
  std::set<int64_t> seen;
  for (const auto& list : taken) seen.insert(list.begin(), list.end());
  // 3 of every 4 copies are A's (1, 2, ...), 1 of 4 B's (1000001, ...).
  ASSERT_EQ(seen.size(), size_t{kThreads * kEach});
  EXPECT_EQ(*seen.begin(), 1);
  // The entry just below B's first number is A's highest: 16000 copies make 4000 passes of four,
  // so A ends at 12000 and B at 1004000.
  EXPECT_EQ(*std::prev(seen.lower_bound(1'000'001)), kThreads * kEach * 3 / 4);
  EXPECT_EQ(*seen.rbegin(), 1'000'000 + kThreads * kEach / 4);
}

}  // namespace
}  // namespace client_robot::replay
