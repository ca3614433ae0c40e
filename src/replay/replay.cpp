#include "replay/replay.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "alarm_store/alarm_insert.h"
#include "alarm_store/alarm_reads.h"
#include "log/diagnostic_log.h"
#include "replay/copy_plan.h"
#include "replay/replay_clock.h"
#include "replay/schedule.h"
#include "replay/workers.h"

namespace client_robot::replay {
namespace {

constexpr int64_t kLowestTemplateSeq = 0;
// After each pass over the templates in the plain replay (no replay option given). With
// any replay option copies start as fast as the connections allow, or as the rate
// schedules them.
constexpr std::chrono::nanoseconds kPassPause{10'000};
// A termination request waits this long for the copies in flight.
constexpr std::chrono::milliseconds kInFlightLimit{1000};

// The run a termination request stops: set while copies are made under replay options.
struct ActiveRun {
  std::mutex mutex;
  std::condition_variable ended;
  Schedule* schedule = nullptr;
  ReplayClock* clock = nullptr;
  bool running = false;
  bool stop_requested = false;
};

ActiveRun& Active() {
  static ActiveRun* run = new ActiveRun;  // outlives every thread that may stop it
  return *run;
}

// Reads the templates and latest alarm of every element, in the order given; nothing
// when a read fails (logged as the single-element replay logs it).
std::optional<std::vector<ElementStart>> ReadElements(mysql::Database& db,
                                                      const ReplayOptions& options,
                                                      std::string_view masked_description) {
  std::vector<ElementStart> starts;
  for (Element& element : options.ElementsOrDefault()) {
    const alarm_store::ElementFilter filter{.ne_type = element.type, .ne_id = element.id};
    auto templates = alarm_store::FindAlarms(db, filter, kLowestTemplateSeq, options.templates);
    if (!templates) {
      LogErrorF("open mysql %s error, %s", masked_description, templates.error().text());
      return std::nullopt;
    }
    auto latest = alarm_store::FindLatestAlarm(db, filter);
    if (!latest) {
      LogErrorF("db error %s", latest.error().text());
      return std::nullopt;
    }
    starts.push_back(ElementStart{std::move(element), std::move(*templates), latest->AlarmSeq});
  }
  return starts;
}

// How a failed insert ended, as the run's figures count it.
metrics::CopyOutcome OutcomeOf(const mysql::Error& error) {
  switch (error.kind()) {
    case mysql::ErrorKind::kServer:
      return metrics::CopyOutcome::ServerError(error.server() ? error.server()->number : 0);
    case mysql::ErrorKind::kDialFailed: return metrics::CopyOutcome::DialFailed();
    default: return metrics::CopyOutcome::ConnectionLost();
  }
}

// Waits, interruptibly, until the schedule ends a run that has nothing to copy.
void IdleUntilEnd(Schedule& schedule, ReplayClock& clock, bool bounded) {
  if (bounded) {
    clock.WaitUntil(schedule.End());
    return;
  }
  while (!schedule.Stopped()) clock.WaitUntil(clock.Now() + std::chrono::hours(1));
}

}  // namespace

ReplayEnd Replay(mysql::Database& db, const ReplayOptions& options,
                 std::string_view masked_description, metrics::RunMonitor* monitor) {
  auto starts = ReadElements(db, options, masked_description);
  if (!starts) return ReplayEnd::kReadFailed;
  CopyPlan plan(std::move(*starts));

  const mysql::Preparation preparation =
      options.prepare_once ? mysql::Preparation::kKept : mysql::Preparation::kPerStatement;
  db.SetMaxIdleConnections(static_cast<size_t>(options.workers));
  SteadyReplayClock clock;
  Schedule schedule(ScheduleLimits{options.rate, options.count, options.duration}, clock.Now());
  const bool graceful = options.Controlled() || monitor != nullptr;
  metrics::RunStatistics* statistics = monitor != nullptr ? &monitor->Statistics() : nullptr;
  if (statistics != nullptr) {
    // The connection that read the templates was opened before the run's own.
    statistics->RecordConnectionOpened(db.ConnectionsOpened());
    db.SetConnectionOpenedObserver([statistics] { statistics->RecordConnectionOpened(); });
  }
  if (graceful) {
    std::lock_guard lock(Active().mutex);
    Active().schedule = &schedule;
    Active().clock = &clock;
    Active().running = true;
  }

  int64_t failed = 0;
  if (plan.Empty()) {
    // Nothing to copy: a count is never reached, so such a run ends at once.
    if (!options.count) IdleUntilEnd(schedule, clock, options.Bounded());
  } else {
    const WorkerSettings settings{
        .workers = options.workers,
        .pass_pause = options.Controlled() ? std::chrono::nanoseconds(0) : kPassPause,
        .paced = options.rate.has_value()};
    const InsertCopyTelling insert = [&](Alarm& copy) {
      auto inserted = alarm_store::InsertAlarm(db, copy, preparation);
      return inserted ? metrics::CopyOutcome::Inserted() : OutcomeOf(inserted.error());
    };
    failed = RunWorkers(settings, plan, schedule, clock, insert, statistics);
  }
  // Ended by its count or duration: the summary. A run stopped by a termination request
  // leaves it to the request's handler.
  if (monitor != nullptr) {
    bool stopped = false;
    if (graceful) {
      std::lock_guard lock(Active().mutex);
      stopped = Active().stop_requested;
    }
    if (!stopped) monitor->Finish();
  }

  if (graceful) {
    std::unique_lock lock(Active().mutex);
    Active().running = false;
    Active().schedule = nullptr;
    Active().clock = nullptr;
    Active().ended.notify_all();
    // Stopped by a termination request: its thread ends the process by the signal.
    if (Active().stop_requested) {
      Active().ended.wait(lock, [] { return false; });
    }
  }
  LogInfoF("replay ended: %d copies attempted, %d failed, %d slots let go", schedule.Attempted(),
           failed, schedule.LetGo());
  return failed == 0 ? ReplayEnd::kAllInserted : ReplayEnd::kSomeCopiesFailed;
}

void StopForTermination() {
  ActiveRun& run = Active();
  std::unique_lock lock(run.mutex);
  if (!run.running) return;
  run.stop_requested = true;
  run.schedule->Stop();
  run.clock->Interrupt();
  run.ended.wait_for(lock, kInFlightLimit, [&] { return !run.running; });
}

}  // namespace client_robot::replay
