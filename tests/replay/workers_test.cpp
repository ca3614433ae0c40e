#include "replay/workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "replay/fake_replay_clock.h"

namespace client_robot::replay {
namespace {

using namespace std::chrono_literals;
using TimePoint = ReplayClock::TimePoint;

std::vector<ElementStart> OneElement(int templates, int64_t latest) {
  std::vector<ElementStart> elements(1);
  elements[0].element = {"SMF", "SZ_01"};
  for (int i = 0; i < templates; ++i) {
    Alarm alarm;
    alarm.AlarmId = "A-" + std::to_string(i);
    alarm.Id = 500 + i;
    elements[0].templates.push_back(alarm);
  }
  elements[0].latest_seq = latest;
  return elements;
}

// Runs the workers with an insert that tells only whether a copy went in, recording
// into statistics of `elements` elements; returns the failed copies they counted.
int64_t RunCountingFailures(const WorkerSettings& settings, CopyPlan& plan, Schedule& schedule,
                            ReplayClock& clock, const std::function<bool(Alarm&)>& insert,
                            size_t elements = 1) {
  metrics::RunStatistics statistics(std::vector<std::string>(elements, "E/1"), false,
                                    std::chrono::system_clock::now(), clock.Now());
  RunWorkers(
      settings, plan, schedule, clock,
      [&](Alarm& copy) {
        return insert(copy) ? metrics::CopyOutcome::Inserted()
                            : metrics::CopyOutcome::ConnectionLost();
      },
      statistics);
  return static_cast<int64_t>(statistics.Snapshot(clock.Now()).Failed());
}

struct Made {
  int64_t seq;
  std::string alarm_id;
  int64_t id;
  TimePoint at;
};

TEST(WorkersTest, PacedRunStartsEachCopyWhenDueAndEndsWithTheDuration) {
  FakeReplayClock clock(kFakeClockStart);
  CopyPlan plan(OneElement(2, 7));
  Schedule schedule(ScheduleLimits{.rate = 4, .duration = 2s}, clock.Now());
  std::vector<Made> made;
  const int64_t failed =
      RunCountingFailures(WorkerSettings{}, plan, schedule, clock, [&](Alarm& copy) {
        made.push_back({copy.AlarmSeq, copy.AlarmId, copy.Id, clock.Now()});
        clock.Spend(100ms);
        return copy.AlarmSeq != 10;
      });
  ASSERT_EQ(made.size(), 8u);
  for (size_t k = 0; k < made.size(); ++k) {
    EXPECT_EQ(made[k].at, kFakeClockStart + static_cast<int64_t>(k) * 250ms) << k;
    EXPECT_EQ(made[k].seq, 8 + static_cast<int64_t>(k));
    EXPECT_EQ(made[k].alarm_id, k % 2 == 0 ? "A-0" : "A-1");
    EXPECT_EQ(made[k].id, 0) << "the server assigns the key";
  }
  EXPECT_EQ(failed, 1);
  EXPECT_EQ(schedule.Attempted(), 8);
}

TEST(WorkersTest, StallLetsLateSlotsGoAndUsesNoNumbersForThem) {
  FakeReplayClock clock(kFakeClockStart);
  CopyPlan plan(OneElement(1, 0));
  Schedule schedule(ScheduleLimits{.rate = 10, .count = 6}, clock.Now());
  std::vector<Made> made;
  RunCountingFailures(WorkerSettings{}, plan, schedule, clock, [&](Alarm& copy) {
    made.push_back({copy.AlarmSeq, copy.AlarmId, copy.Id, clock.Now()});
    if (copy.AlarmSeq == 2) clock.Spend(3s);  // the server hangs
    return true;
  });
  ASSERT_EQ(made.size(), 6u);
  // Copy 2 started at 100 ms and ended at 3.1 s: slots due before 2.1 s are let go; the
  // later ones (2.1 s to 2.4 s) are less than a second late and start at once.
  const std::chrono::milliseconds expected_at[] = {0ms, 100ms, 3100ms, 3100ms, 3100ms, 3100ms};
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(made[i].seq, static_cast<int64_t>(i) + 1) << "numbers stay contiguous";
    EXPECT_EQ(made[i].at, kFakeClockStart + expected_at[i]) << i;
  }
  EXPECT_EQ(schedule.LetGo(), 19);
}

// A worker whose copies get no connection (a refused dial, the server at its limit)
// waits longer after each before the next; a copy that goes in ends the series. Without
// the setting every copy starts at once.
TEST(WorkersTest, CopiesThatGetNoConnectionAreFollowedByGrowingPauses) {
  using metrics::CopyOutcome;
  const CopyOutcome outcomes[] = {
      CopyOutcome::DialFailed(),      CopyOutcome::ServerError(1040), CopyOutcome::DialFailed(),
      CopyOutcome::ServerError(1203), CopyOutcome::Inserted(),        CopyOutcome::DialFailed(),
      CopyOutcome::ServerError(1146), CopyOutcome::DialFailed(),
  };
  const struct {
    bool back_off;
    std::vector<std::chrono::milliseconds> starts;
  } cases[] = {
      {true, {0ms, 50ms, 150ms, 350ms, 750ms, 750ms, 800ms, 800ms}},
      {false, {0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms, 0ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.back_off ? "backing off" : "not backing off");
    FakeReplayClock clock(kFakeClockStart);
    CopyPlan plan(OneElement(1, 0));
    Schedule schedule(ScheduleLimits{.count = std::size(outcomes)}, clock.Now());
    metrics::RunStatistics statistics({"E/1"}, false, std::chrono::system_clock::now(),
                                      clock.Now());
    std::vector<TimePoint> starts;
    RunWorkers(
        WorkerSettings{.back_off = c.back_off}, plan, schedule, clock,
        [&](Alarm&) {
          starts.push_back(clock.Now());
          return outcomes[starts.size() - 1];
        },
        statistics);
    ASSERT_EQ(starts.size(), c.starts.size());
    for (size_t i = 0; i < starts.size(); ++i) {
      EXPECT_EQ(starts[i], kFakeClockStart + c.starts[i]) << "copy " << i;
    }
  }
}

// A pause never outlasts the run: the duration ends it.
TEST(WorkersTest, PauseAfterAFailedDialEndsWithTheRun) {
  FakeReplayClock clock(kFakeClockStart);
  CopyPlan plan(OneElement(1, 0));
  Schedule schedule(ScheduleLimits{.duration = 120ms}, clock.Now());
  metrics::RunStatistics statistics({"E/1"}, false, std::chrono::system_clock::now(), clock.Now());
  std::vector<TimePoint> starts;
  RunWorkers(
      WorkerSettings{.back_off = true}, plan, schedule, clock,
      [&](Alarm&) {
        starts.push_back(clock.Now());
        return metrics::CopyOutcome::DialFailed();
      },
      statistics);
  // At 0, 50 ms and 150 ms: the third pause (200 ms) is cut at the end, 120 ms.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1], kFakeClockStart + 50ms);
  EXPECT_EQ(clock.Now(), kFakeClockStart + 120ms);
}

TEST(WorkersTest, CountIsExactWithManyWorkers) {
  SteadyReplayClock clock;
  std::vector<ElementStart> elements = OneElement(3, 100);
  elements.push_back({{"AMF", "B"}, {Alarm{}}, 0});
  CopyPlan plan(std::move(elements));
  Schedule schedule(ScheduleLimits{.count = 1000}, clock.Now());
  std::atomic<int64_t> inserted{0};
  const int64_t failed = RunCountingFailures(
      WorkerSettings{.workers = 8}, plan, schedule, clock,
      [&](Alarm&) {
        inserted.fetch_add(1);
        return true;
      },
      2);
  EXPECT_EQ(inserted.load(), 1000);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(schedule.Attempted(), 1000);
}

TEST(WorkersTest, StopEndsTheWorkersAndCountsNoUnstartedSlot) {
  SteadyReplayClock clock;
  CopyPlan plan(OneElement(1, 0));
  // One copy a minute: after the first, every worker waits for its slot.
  Schedule schedule(ScheduleLimits{.rate = 1.0 / 60}, clock.Now());
  std::atomic<int> started{0};
  std::thread stopper([&] {
    while (started.load() == 0) std::this_thread::yield();
    schedule.Stop();
    clock.Interrupt();
  });
  RunCountingFailures(WorkerSettings{.workers = 4}, plan, schedule, clock, [&](Alarm&) {
    started.fetch_add(1);
    return true;
  });
  stopper.join();
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(schedule.Attempted(), 1);
}

// What the workers record: each copy's element, number, outcome, insert time and delay
// behind its slot, and the slots let go, as the fake clock makes them.
TEST(WorkersTest, RecordsEachCopyAndTheSlotsLetGo) {
  FakeReplayClock clock(kFakeClockStart);
  std::vector<ElementStart> elements = OneElement(1, 0);
  elements.push_back({{"AMF", "B"}, {Alarm{}}, 40});
  CopyPlan plan(std::move(elements));
  Schedule schedule(ScheduleLimits{.rate = 10, .count = 6}, clock.Now());
  metrics::RunStatistics statistics({"SMF/SZ_01", "AMF/B"}, true, std::chrono::system_clock::now(),
                                    std::chrono::steady_clock::now());
  RunWorkers(
      WorkerSettings{.paced = true}, plan, schedule, clock,
      [&](Alarm& copy) {
        clock.Spend(copy.AlarmSeq == 2 ? 3s : 20ms);  // the server hangs on copy 2
        return copy.AlarmSeq == 42 ? metrics::CopyOutcome::ServerError(1644)
                                   : metrics::CopyOutcome::Inserted();
      },
      statistics);
  const metrics::RunSnapshot run = statistics.Snapshot(std::chrono::steady_clock::now());
  EXPECT_EQ(run.Failed(), 1u);
  ASSERT_EQ(run.elements.size(), 2u);
  EXPECT_EQ(run.elements[0].inserted, 3u);
  EXPECT_EQ(run.elements[0].first_alarm_seq, 1);
  EXPECT_EQ(run.elements[0].last_alarm_seq, 3);
  EXPECT_EQ(run.elements[1].inserted, 2u);
  EXPECT_EQ(run.elements[1].failed, 1u);
  EXPECT_EQ(run.elements[1].first_alarm_seq, 41);
  EXPECT_EQ(run.elements[1].last_alarm_seq, 43);
  ASSERT_EQ(run.server_errors.size(), 1u);
  EXPECT_EQ(run.server_errors[0].number, 1644);
  EXPECT_EQ(schedule.LetGo(), 19);
  EXPECT_EQ(run.slots_let_go, 19u);
  // Five insert times of inserted copies: four of 20 ms, one of 3 s; the failed copy's
  // 20 ms apart.
  EXPECT_EQ(run.copy_latency.total, 5u);
  EXPECT_EQ(run.copy_latency.max, 3s);
  EXPECT_EQ(run.copy_duration.sum, 3s + 4 * 20ms);
  EXPECT_EQ(run.failed_latency.total, 1u);
  EXPECT_EQ(run.failed_duration.sum, 20ms);
  // Copies 0 to 2 start when due; the stall ends at 3.2 s, and the three slots kept (due at
  // 2.2, 2.3 and 2.4 s) start at 3.2, 3.22 and 3.24 s.
  EXPECT_EQ(run.schedule_latency.total, 6u);
  EXPECT_EQ(run.schedule_delay.sum, 0ms + 0ms + 0ms + 1000ms + 920ms + 840ms);
}

}  // namespace
}  // namespace client_robot::replay
