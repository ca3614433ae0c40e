#include "replay/pipelined_workers.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "replay/dial_backoff.h"

namespace client_robot::replay {
namespace {

using TimePoint = ReplayClock::TimePoint;

// A copy queued on the pipe and not yet told: the record it was made into, reused.
struct Flight {
  Alarm copy;
  CopyTicket ticket;
  TimePoint due{};
  TimePoint queued{};
};

// Worker `index` of the run (from 0), which names its shard of the record of rows.
void WorkPipelined(const WorkerSettings& settings, CopyPlan& plan, Schedule& schedule,
                   ReplayClock& clock, const CopyPipeMaker& make_pipe,
                   metrics::RunStatistics& statistics, size_t index) {
  const size_t depth = static_cast<size_t>(std::max(1, settings.pipeline));
  const std::unique_ptr<CopyPipe> pipe = make_pipe();
  std::vector<Flight> flights(depth);  // a ring: head is the oldest copy queued
  size_t head = 0;
  size_t count = 0;
  CopyMaker maker = settings.copies;
  DialBackoff backoff;
  // The slot taken whose copy is not yet queued. A flag beside a plain value rather than
  // an optional: GCC 12 at -O2 takes the optional's value for uninitialized.
  Schedule::Slot slot{};
  bool slot_taken = false;
  bool ended = false;
  while (true) {
    const size_t room = pipe->Connected() ? depth : 1;
    bool queued = false;
    while (!ended && count < room) {
      const TimePoint now = clock.Now();
      if (!slot_taken) {
        const Schedule::Slot taken = schedule.Take(now);
        if (taken.let_go > 0) statistics.RecordSlotsLetGo(static_cast<uint64_t>(taken.let_go));
        if (taken.end) {
          ended = true;
          break;
        }
        slot = taken;
        slot_taken = true;
      }
      if (schedule.Stopped()) {
        schedule.Untake();
        slot_taken = false;
        ended = true;
        break;
      }
      if (slot.due > now) break;
      const std::optional<CopyTicket> ticket = plan.TakeGoing();
      if (!ticket) {
        // Every element was stopped: nothing is left to copy.
        schedule.Untake();
        schedule.Stop();
        slot_taken = false;
        ended = true;
        break;
      }
      Flight& flight = flights[(head + count) % depth];
      // The texts keep their storage from the copy before.
      maker.Make(*ticket, flight.copy);
      flight.ticket = *ticket;
      flight.due = slot.due;
      flight.queued = now;
      pipe->Queue(flight.copy);
      ++count;
      slot_taken = false;
      queued = true;
    }
    if (queued) pipe->Send();
    if (count == 0) {
      if (ended) return;
      // Nothing in flight: the loop stopped at a slot not yet due.
      clock.WaitUntil(slot.due);
      continue;
    }
    // The send connected the pipe: room for more before any reply is awaited.
    const size_t room_now = pipe->Connected() ? depth : 1;
    if (!ended && !slot_taken && count < room_now) continue;
    // Outcomes are read until the next slot is due, when room waits for it.
    std::optional<std::chrono::nanoseconds> timeout;
    if (!ended && slot_taken && count < room_now) {
      timeout = std::max(std::chrono::nanoseconds(0), slot.due - clock.Now());
    }
    std::optional<metrics::CopyOutcome> outcome = pipe->Next(timeout);
    // Every outcome that arrived with it is told before the copies that take their places
    // go out, together in one write.
    while (outcome) {
      const Flight& flight = flights[head];
      head = (head + 1) % depth;
      --count;
      // A failed copy is not sent again; its number stays used.
      const ReplayClock::TimePoint ended = clock.Now();
      statistics.RecordCopy(metrics::CopyRecord{
          .element = flight.ticket.element,
          .alarm_seq = flight.ticket.seq,
          .outcome = *outcome,
          .id = flight.copy.Id,
          .duration = ended - flight.queued,
          .schedule_delay =
              settings.paced ? std::optional(flight.queued - flight.due) : std::nullopt,
          .due = settings.paced ? std::optional(flight.due - schedule.Start()) : std::nullopt,
          .ended = ended - schedule.Start(),
          .shard = index});
      if (settings.back_off) {
        if (CouldNotReachDatabase(*outcome)) {
          // Ended early by a stop; never beyond the end of the run.
          clock.WaitUntil(std::min(clock.Now() + backoff.Next(), schedule.End()));
        } else {
          backoff.Reset();
        }
      }
      outcome.reset();
      if (count > 0 && pipe->Ready()) outcome = pipe->Next(std::nullopt);
    }
  }
}

}  // namespace

void RunPipelinedWorkers(const WorkerSettings& settings, CopyPlan& plan, Schedule& schedule,
                         ReplayClock& clock, const CopyPipeMaker& make_pipe,
                         metrics::RunStatistics& statistics) {
  std::vector<std::thread> others;
  others.reserve(settings.workers > 1 ? settings.workers - 1 : 0);
  for (int i = 1; i < settings.workers; ++i) {
    others.emplace_back([&, i] {
      WorkPipelined(settings, plan, schedule, clock, make_pipe, statistics, static_cast<size_t>(i));
    });
  }
  WorkPipelined(settings, plan, schedule, clock, make_pipe, statistics, 0);
  for (std::thread& worker : others) worker.join();
}

}  // namespace client_robot::replay
