// A run driven to its end on a fake clock with a fake insert: by its count or duration,
// or by the steps a termination request takes.
#include "replay/replay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "replay/fake_replay_clock.h"

namespace client_robot::replay {
namespace {

using namespace std::chrono_literals;
using TimePoint = ReplayClock::TimePoint;

// What the run writes on standard error, line by line.
class Output {
 public:
  metrics::RunMonitor::Write Writer() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex_);
      for (size_t start = 0; start < text.size();) {
        const size_t end = text.find('\n', start);
        lines_.emplace_back(text.substr(start, end - start));
        start = end + 1;
      }
      written_.notify_all();
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  bool AwaitLineStarting(std::string_view prefix) {
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, 30s, [&] {
      for (const std::string& line : lines_) {
        if (line.starts_with(prefix)) return true;
      }
      return false;
    });
  }

 private:
  std::mutex mutex_;
  std::condition_variable written_;
  std::vector<std::string> lines_;
};

size_t CountStarting(const std::vector<std::string>& lines, std::string_view prefix) {
  size_t count = 0;
  for (const std::string& line : lines) count += line.starts_with(prefix) ? 1 : 0;
  return count;
}

std::vector<ElementStart> DefaultElementWithTemplates(int templates) {
  std::vector<ElementStart> starts(1);
  starts[0].element = DefaultElement();
  starts[0].templates.resize(static_cast<size_t>(templates));
  starts[0].latest_seq = 100;
  return starts;
}

struct Harness {
  explicit Harness(RunOptions options) {
    auto owned = std::make_unique<FakeReplayClock>();
    clock = owned.get();
    run = std::make_unique<Run>(std::move(options), std::move(owned));
    auto started = run->StartMonitor("test", output.Writer());
    EXPECT_TRUE(started.has_value());
  }

  FakeReplayClock* clock = nullptr;
  Output output;
  std::unique_ptr<Run> run;
};

// A bounded run ends by itself on the run's clock and writes its summary once. The rate
// counts from the first copy: the half second spent opening the database is the run's
// time, not the copies'.
TEST(ReplayTest, BoundedRunEndsByItsLimitWithItsSummary) {
  struct Case {
    const char* name;
    ReplayOptions options;
    int64_t failing_seq;  // the copy that fails; 0: none
    ReplayEnd end;
    const char* attempted;
    const char* rate;
  };
  const Case cases[] = {
      {"count",
       {.count = 5},
       0,
       ReplayEnd::kAllInserted,
       "  copies attempted: 5",
       "  copies/s: 10.0"},
      {"duration and rate",
       {.rate = 4, .duration = 2s},
       0,
       ReplayEnd::kAllInserted,
       "  copies attempted: 8",
       "  copies/s: 4.3"},
      {"one copy failed",
       {.count = 5},
       103,
       ReplayEnd::kSomeCopiesFailed,
       "  copies attempted: 5",
       "  copies/s: 8.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(RunOptions{.replay = c.options, .visibility = {}, .report = {}});
    harness.clock->Spend(500ms);  // opening the database, reading the templates
    int copies = 0;
    const ReplayEnd end =
        ReplayElements(*harness.run, DefaultElementWithTemplates(2), [&](Alarm& copy) {
          ++copies;
          harness.clock->Spend(100ms);
          return copy.AlarmSeq == c.failing_seq ? metrics::CopyOutcome::ServerError(1213)
                                                : metrics::CopyOutcome::Inserted();
        });
    EXPECT_EQ(end, c.end);
    const std::vector<std::string> lines = harness.output.Lines();
    EXPECT_EQ(CountStarting(lines, "summary: "), 1u);
    EXPECT_EQ(CountStarting(lines, c.attempted), 1u);
    EXPECT_EQ(CountStarting(lines, c.rate), 1u) << ::testing::PrintToString(lines);
    // Written once: a termination request coming now adds nothing.
    harness.run->WriteSummary();
    EXPECT_EQ(CountStarting(harness.output.Lines(), "summary: "), 1u);
  }
}

// A bounded run asked for copies: with no template to copy from it ends at once, on a clock
// that has not moved, with its summary, and says so by its end.
TEST(ReplayTest, BoundedRunWithoutTemplatesEndsAtOnce) {
  struct Case {
    const char* name;
    ReplayOptions options;
  };
  const Case cases[] = {{"count", {.count = 5}},
                        {"duration", {.duration = 1h}},
                        {"paced duration", {.rate = 2, .duration = 10s}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness harness(RunOptions{.replay = c.options, .visibility = {}, .report = {}});
    const TimePoint start = harness.clock->Now();
    int copies = 0;
    EXPECT_EQ(ReplayElements(*harness.run, DefaultElementWithTemplates(0),
                             [&](Alarm&) {
                               ++copies;
                               return metrics::CopyOutcome::Inserted();
                             }),
              ReplayEnd::kNothingToCopy);
    EXPECT_EQ(harness.clock->Now(), start);
    EXPECT_EQ(copies, 0);
    const std::vector<std::string> lines = harness.output.Lines();
    EXPECT_EQ(CountStarting(lines, "summary: "), 1u);
    EXPECT_EQ(CountStarting(lines, "  copies attempted: 0"), 1u);
  }
}

// The steps of a termination request: no copy starts after the stop, the copy in flight
// ends and is counted, and the summary comes once, after the last progress line.
TEST(ReplayTest, StopRequestEndsTheRunAfterTheCopyInFlight) {
  Harness harness(RunOptions{.replay = {.workers = 1},
                             .visibility = {.metrics = std::nullopt, .progress = 1ms},
                             .report = {}});
  std::mutex mutex;
  std::condition_variable changed;
  bool in_flight = false;
  bool released = false;
  int copies = 0;
  ReplayEnd end = ReplayEnd::kReadFailed;
  std::thread replay([&] {
    end = ReplayElements(*harness.run, DefaultElementWithTemplates(1), [&](Alarm&) {
      std::unique_lock lock(mutex);
      ++copies;
      in_flight = true;
      changed.notify_all();
      changed.wait(lock, [&] { return released; });
      return metrics::CopyOutcome::Inserted();
    });
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return in_flight; });
  }
  ASSERT_TRUE(harness.output.AwaitLineStarting("progress: "));

  harness.run->StopCopying();
  EXPECT_FALSE(harness.run->AwaitCopiesInFlight(10ms)) << "the copy is still in flight";
  {
    std::lock_guard lock(mutex);
    released = true;
  }
  changed.notify_all();
  EXPECT_TRUE(harness.run->AwaitCopiesInFlight(30s));
  harness.run->WriteSummary();
  harness.run->WriteSummary();
  replay.join();

  EXPECT_EQ(end, ReplayEnd::kStopped);
  EXPECT_EQ(copies, 1) << "no copy starts after the stop";
  const std::vector<std::string> lines = harness.output.Lines();
  ASSERT_EQ(CountStarting(lines, "summary: "), 1u);
  size_t summary = 0;
  while (!lines[summary].starts_with("summary: ")) ++summary;
  for (size_t i = summary; i < lines.size(); ++i) {
    EXPECT_FALSE(lines[i].starts_with("progress: ")) << "after the summary: " << lines[i];
  }
  EXPECT_EQ(CountStarting(lines, "  copies inserted: 1"), 1u);
}

// A stop that comes before the copies begin (while the database is opened) holds for them.
TEST(ReplayTest, StopBeforeTheCopiesBeginMakesNone) {
  for (const int templates : {0, 1}) {
    SCOPED_TRACE(templates);
    Harness harness(RunOptions{.replay = {.duration = 10s}, .visibility = {}, .report = {}});
    harness.run->StopCopying();
    EXPECT_TRUE(harness.run->AwaitCopiesInFlight(0ms));
    harness.run->WriteSummary();
    int copies = 0;
    EXPECT_EQ(ReplayElements(*harness.run, DefaultElementWithTemplates(templates),
                             [&](Alarm&) {
                               ++copies;
                               return metrics::CopyOutcome::Inserted();
                             }),
              ReplayEnd::kStopped);
    EXPECT_EQ(copies, 0);
    EXPECT_EQ(CountStarting(harness.output.Lines(), "summary: "), 1u);
  }
}

// The plain replay shows nothing and is ended where it stands: the steps of a termination
// request leave it alone. The replay options alone keep a stopped run silent.
TEST(ReplayTest, TerminationStepsLeaveThePlainReplayAlone) {
  Harness plain(RunOptions{});
  plain.run->StopCopying();
  plain.run->WriteSummary();
  EXPECT_FALSE(plain.run->stop().Requested());
  EXPECT_TRUE(plain.output.Lines().empty());

  Harness workers(RunOptions{.replay = {.workers = 2}, .visibility = {}, .report = {}});
  workers.run->StopCopying();
  workers.run->WriteSummary();
  EXPECT_TRUE(workers.run->stop().Requested());
  EXPECT_TRUE(workers.output.Lines().empty());
}

}  // namespace
}  // namespace client_robot::replay
