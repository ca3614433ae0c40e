#include "replay/workers.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "platform/finest_sleep.h"
#include "replay/dial_backoff.h"

namespace client_robot::replay {
namespace {

// Worker `index` of the run (from 0), which names its shard of the record of rows.
void Work(const WorkerSettings& settings, CopyPlan& plan, Schedule& schedule, ReplayClock& clock,
          const InsertCopyTelling& insert, metrics::RunStatistics& statistics, size_t index) {
  Alarm working;
  CopyMaker maker = settings.copies;
  DialBackoff backoff;
  while (true) {
    const ReplayClock::TimePoint now = clock.Now();
    const Schedule::Slot slot = schedule.Take(now);
    if (slot.let_go > 0) {
      statistics.RecordSlotsLetGo(static_cast<uint64_t>(slot.let_go), slot.number);
    }
    if (slot.end) return;
    if (slot.due > now) clock.WaitUntil(slot.due);
    if (schedule.Stopped()) {
      schedule.Untake();
      return;
    }
    const std::optional<CopyTicket> taken = plan.TakeGoing();
    if (!taken) {
      // Every element was stopped: nothing is left to copy.
      schedule.Untake();
      schedule.Stop();
      return;
    }
    const CopyTicket& ticket = *taken;
    // The texts keep their storage from the copy before.
    maker.Make(ticket, working);
    // A failed insert is not retried; its number stays used.
    const ReplayClock::TimePoint started = clock.Now();
    const metrics::CopyOutcome outcome = insert(working);
    const ReplayClock::TimePoint ended = clock.Now();
    statistics.RecordCopy(metrics::CopyRecord{
        .element = ticket.element,
        .alarm_seq = ticket.seq,
        .outcome = outcome,
        .id = working.Id,
        .duration = ended - started,
        .schedule_delay = settings.paced ? std::optional(started - slot.due) : std::nullopt,
        .due = settings.paced ? std::optional(slot.due - schedule.Start()) : std::nullopt,
        .ended = ended - schedule.Start(),
        .shard = index});
    if (settings.back_off) {
      if (CouldNotReachDatabase(outcome)) {
        // Ended early by a stop; never beyond the end of the run.
        clock.WaitUntil(std::min(clock.Now() + backoff.Next(), schedule.End()));
      } else {
        backoff.Reset();
      }
    }
    if (ticket.ends_pass && settings.pass_pause.count() > 0) {
      platform::SleepFinest(settings.pass_pause);
    }
  }
}

}  // namespace

void RunWorkers(const WorkerSettings& settings, CopyPlan& plan, Schedule& schedule,
                ReplayClock& clock, const InsertCopyTelling& insert,
                metrics::RunStatistics& statistics) {
  std::vector<std::thread> others;
  others.reserve(settings.workers > 1 ? settings.workers - 1 : 0);
  for (int i = 1; i < settings.workers; ++i) {
    others.emplace_back([&, i] {
      Work(settings, plan, schedule, clock, insert, statistics, static_cast<size_t>(i));
    });
  }
  Work(settings, plan, schedule, clock, insert, statistics, 0);
  for (std::thread& worker : others) worker.join();
}

}  // namespace client_robot::replay
