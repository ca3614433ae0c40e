// The workers of a pipelined run, on a fake clock with a pipe that answers each copy a
// set time after it went out: copies overlap up to the depth, go out when their slots are
// due whatever is in flight, keep -count exact and their numbers in order, and a database
// out of reach fails them one at a time.
#include "replay/pipelined_workers.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "replay/fake_replay_clock.h"

namespace client_robot::replay {
namespace {

using namespace std::chrono_literals;
using metrics::CopyOutcome;
using TimePoint = ReplayClock::TimePoint;

std::vector<ElementStart> TwoTemplates() {
  std::vector<ElementStart> elements(1);
  elements[0].element = {"SMF", "SZ_01"};
  for (int i = 0; i < 2; ++i) {
    Alarm alarm;
    alarm.AlarmId = "A-" + std::to_string(i);
    elements[0].templates.push_back(alarm);
  }
  return elements;
}

struct Sent {
  int64_t seq;
  TimePoint at;
};

// Answers each copy `latency` after it was sent, with what `outcome` says of it. The pipes
// of several workers record into the same lists, each under `recorded`.
class FakePipe final : public CopyPipe {
 public:
  FakePipe(FakeReplayClock& clock, std::chrono::nanoseconds latency, bool reachable,
           std::function<CopyOutcome(const Alarm&)> outcome, std::mutex& recorded,
           std::vector<Sent>& sent, std::vector<size_t>& writes, size_t& most_in_flight)
      : clock_(clock),
        latency_(latency),
        reachable_(reachable),
        outcome_(std::move(outcome)),
        recorded_(recorded),
        sent_(sent),
        writes_(writes),
        most_in_flight_(most_in_flight) {}

  bool Connected() const override { return connected_; }
  void Queue(Alarm& copy) override {
    queued_.push_back(&copy);
    const std::lock_guard lock(recorded_);
    most_in_flight_ = std::max(most_in_flight_, queued_.size() + flying_.size());
  }
  void Send() override {
    connected_ = reachable_;
    const std::lock_guard lock(recorded_);
    if (!queued_.empty()) writes_.push_back(queued_.size());
    for (Alarm* copy : queued_) {
      sent_.push_back({copy->AlarmSeq, clock_.Now()});
      flying_.push_back({copy, clock_.Now() + latency_});
    }
    queued_.clear();
  }
  std::optional<CopyOutcome> Next(std::optional<std::chrono::nanoseconds> timeout) override {
    if (flying_.empty()) return std::nullopt;
    const auto [copy, answered] = flying_.front();
    if (timeout && clock_.Now() + *timeout < answered) {
      clock_.WaitUntil(clock_.Now() + *timeout);
      return std::nullopt;
    }
    clock_.WaitUntil(answered);
    flying_.pop_front();
    return outcome_(*copy);
  }
  bool Ready() override { return !flying_.empty() && flying_.front().second <= clock_.Now(); }

 private:
  FakeReplayClock& clock_;
  std::chrono::nanoseconds latency_;
  bool reachable_;
  bool connected_ = false;
  std::function<CopyOutcome(const Alarm&)> outcome_;
  std::mutex& recorded_;
  std::vector<Sent>& sent_;
  std::vector<size_t>& writes_;  // copies a send wrote
  size_t& most_in_flight_;
  std::vector<Alarm*> queued_;
  std::deque<std::pair<Alarm*, TimePoint>> flying_;
};

struct PipelinedRun {
  std::vector<Sent> sent;
  std::vector<size_t> writes;
  size_t most_in_flight = 0;
  metrics::RunSnapshot figures;
};

PipelinedRun RunPipelined(const WorkerSettings& settings, const ScheduleLimits& limits,
                          std::chrono::nanoseconds latency, bool reachable,
                          std::function<CopyOutcome(const Alarm&)> outcome) {
  FakeReplayClock clock(kFakeClockStart);
  CopyPlan plan(TwoTemplates());
  Schedule schedule(limits, clock.Now());
  metrics::RunStatistics statistics({"SMF/SZ_01"}, limits.rate.has_value(),
                                    std::chrono::system_clock::now(), clock.Now());
  PipelinedRun run;
  std::mutex recorded;  // taken by the pipes as they record into `run`
  RunPipelinedWorkers(
      settings, plan, schedule, clock,
      [&] {
        return std::make_unique<FakePipe>(clock, latency, reachable, outcome, recorded, run.sent,
                                          run.writes, run.most_in_flight);
      },
      statistics);
  run.figures = statistics.Snapshot(clock.Now());
  EXPECT_EQ(schedule.Attempted(), static_cast<int64_t>(run.sent.size()));
  return run;
}

CopyOutcome AllInserted(const Alarm&) { return CopyOutcome::Inserted(); }

TEST(PipelinedWorkersTest, CopiesOverlapUpToTheDepthAndTheCountStaysExact) {
  const PipelinedRun run = RunPipelined(WorkerSettings{.pipeline = 4}, ScheduleLimits{.count = 21},
                                        10ms, true, AllInserted);
  ASSERT_EQ(run.sent.size(), 21u);
  for (size_t i = 0; i < run.sent.size(); ++i) {
    EXPECT_EQ(run.sent[i].seq, static_cast<int64_t>(i) + 1) << "numbers in the order sent";
  }
  EXPECT_EQ(run.most_in_flight, 4u);
  EXPECT_EQ(run.figures.Inserted(), 21u);
  // The first copy goes alone (no connection yet), the next three once it has one; then,
  // each time replies arrive, as many as they answered, together in one write.
  EXPECT_EQ(run.sent[3].at, kFakeClockStart);
  EXPECT_EQ(run.sent[4].at, kFakeClockStart + 10ms);
  EXPECT_EQ(run.sent[8].at, kFakeClockStart + 20ms);
  EXPECT_EQ(run.writes, (std::vector<size_t>{1, 3, 4, 4, 4, 4, 1}));
}

// With a rate, each copy goes out at its slot while earlier ones await their replies; a
// reply slower than the gap between slots does not hold the next copy back.
TEST(PipelinedWorkersTest, PacedCopiesGoOutWhenDueWhileOthersAreInFlight) {
  const PipelinedRun run =
      RunPipelined(WorkerSettings{.paced = true, .pipeline = 8},
                   ScheduleLimits{.rate = 100, .count = 12}, 35ms, true, AllInserted);
  ASSERT_EQ(run.sent.size(), 12u);
  for (size_t i = 0; i < run.sent.size(); ++i) {
    EXPECT_EQ(run.sent[i].at, kFakeClockStart + static_cast<int64_t>(i) * 10ms) << i;
  }
  EXPECT_EQ(run.most_in_flight, 4u);
  EXPECT_EQ(run.figures.schedule_latency.max, 0ns);
}

// Without a connection a worker sends one copy at a time, so a database out of reach
// fails one copy per attempt, with the pauses of the plain run between them.
TEST(PipelinedWorkersTest, UnreachableDatabaseFailsOneCopyAtATime) {
  const PipelinedRun run =
      RunPipelined(WorkerSettings{.back_off = true, .pipeline = 8}, ScheduleLimits{.count = 4}, 1ms,
                   false, [](const Alarm&) { return CopyOutcome::DialFailed(); });
  ASSERT_EQ(run.sent.size(), 4u);
  EXPECT_EQ(run.most_in_flight, 1u);
  const std::chrono::milliseconds starts[] = {0ms, 51ms, 152ms, 353ms};
  for (size_t i = 0; i < run.sent.size(); ++i) {
    EXPECT_EQ(run.sent[i].at, kFakeClockStart + starts[i]) << i;
  }
  EXPECT_EQ(run.figures.dial_failed, 4u);
}

TEST(PipelinedWorkersTest, CopiesInDoubtAreFailedAndCountedApart) {
  const PipelinedRun run =
      RunPipelined(WorkerSettings{.workers = 2, .pipeline = 3}, ScheduleLimits{.count = 30}, 5ms,
                   true, [](const Alarm& copy) {
                     if (copy.AlarmSeq % 10 == 0) return CopyOutcome::ConnectionLost().InDoubt();
                     if (copy.AlarmSeq % 10 == 5) return CopyOutcome::ConnectionLost();
                     return CopyOutcome::Inserted();
                   });
  EXPECT_EQ(run.sent.size(), 30u);
  EXPECT_EQ(run.figures.Inserted(), 24u);
  EXPECT_EQ(run.figures.Failed(), 6u);
  EXPECT_EQ(run.figures.connection_lost, 6u);
  EXPECT_EQ(run.figures.in_doubt, 3u);
}

}  // namespace
}  // namespace client_robot::replay
