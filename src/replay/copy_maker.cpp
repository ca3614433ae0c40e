#include "replay/copy_maker.h"

#include "common/civil_calendar.h"
#include "platform/local_time.h"
#include "replay/unique_alarm_id.h"

namespace client_robot::replay {
namespace {

// The unit of the layout's last fraction digit, in nanoseconds (a second without one).
int64_t FractionUnit(const EventTimeLayout& layout) {
  int64_t unit = kNanosecondsPerSecond;
  for (int i = 0; i < layout.fraction_digits; ++i) unit /= 10;
  return unit;
}

}  // namespace

WallClock WallClock::Machine() {
  return WallClock{.now = [] { return std::chrono::system_clock::now(); },
                   .local_offset =
                       [](int64_t t) {
                         return static_cast<int64_t>(
                             platform::LocalUtcOffsetSeconds(static_cast<std::time_t>(t)));
                       }};
}

CopyMaker::CopyMaker(const CopyPlan& plan, CopyChanges changes, WallClock wall) {
  auto shared = std::make_shared<Shared>();
  shared->plan = &plan;
  shared->changes = changes;
  shared->wall = std::move(wall);
  if (changes.fresh_times) {
    shared->times.resize(plan.ElementCount());
    for (size_t e = 0; e < plan.ElementCount(); ++e) {
      for (const Alarm& alarm : plan.element(e).templates) {
        TemplateTime time;
        if (!alarm.Nulls.Has(AlarmPlace::kEventTime)) time.text = ReadEventTime(alarm.EventTime);
        if (time.text) {
          const int64_t clock_ns = ClockNanoseconds(time.text->fields);
          int64_t offset = 0;
          if (time.text->offset_seconds) {
            offset = *time.text->offset_seconds;
          } else {
            // The offset in force then: found from the clock reading taken as UTC, then
            // again from the instant that gives (right but for the hour a change repeats).
            const int64_t clock_seconds = calendar::FloorDiv(clock_ns, kNanosecondsPerSecond);
            offset =
                shared->wall.local_offset(clock_seconds - shared->wall.local_offset(clock_seconds));
          }
          time.instant_ns = clock_ns - offset * kNanosecondsPerSecond;
        }
        shared->times[e].push_back(time);
      }
    }
  }
  shared_ = std::move(shared);
}

std::vector<KeptEventTime> CopyMaker::KeptEventTimes() const {
  std::vector<KeptEventTime> kept;
  if (!shared_ || !shared_->changes.fresh_times) return kept;
  for (size_t e = 0; e < shared_->times.size(); ++e) {
    const std::vector<Alarm>& templates = shared_->plan->element(e).templates;
    for (size_t t = 0; t < templates.size(); ++t) {
      if (shared_->times[e][t].text) continue;
      kept.push_back(KeptEventTime{.element = e,
                                   .alarm_seq = templates[t].AlarmSeq,
                                   .text = templates[t].EventTime,
                                   .null = templates[t].Nulls.Has(AlarmPlace::kEventTime)});
    }
  }
  return kept;
}

void CopyMaker::Make(const CopyTicket& ticket, Alarm& copy) {
  MakeCopy(*ticket.source, ticket.seq, copy);
  if (!shared_) return;
  const CopyChanges& changes = shared_->changes;
  if (changes.fresh_times) {
    const std::vector<Alarm>& templates = shared_->plan->element(ticket.element).templates;
    const auto index = static_cast<size_t>(ticket.source - templates.data());
    Freshen(shared_->times[ticket.element][index], *ticket.source, copy);
  }
  // A NULL alarm_id stays NULL, as every NULL of a template does.
  if (changes.unique_alarm_ids && !copy.Nulls.Has(AlarmPlace::kAlarmId)) {
    AppendCopyNumber(copy.AlarmId, ticket.seq, changes.alarm_id_width);
  }
}

void CopyMaker::Freshen(const TemplateTime& time, const Alarm& source, Alarm& copy) {
  if (!time.text) return;
  const EventTimeLayout& layout = time.text->layout;
  const int64_t unit = FractionUnit(layout);
  // Now, to the last digit the layout writes, so that the clear time keeps its distance
  // from the time written exactly.
  const int64_t now_ns = calendar::FloorDiv(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                shared_->wall.now().time_since_epoch())
                                                .count(),
                                            unit) *
                         unit;
  const int64_t offset = layout.zone == EventTimeLayout::Zone::kUtc
                             ? 0
                             : LocalOffset(calendar::FloorDiv(now_ns, kNanosecondsPerSecond));
  WriteEventTime(layout, ClockFields(now_ns + offset * kNanosecondsPerSecond),
                 static_cast<int32_t>(offset), copy.EventTime);
  // A zero clear time means none is set; it stays so, as NULL does.
  if (!source.Nulls.Has(AlarmPlace::kClearTime) && !source.ClearTime.IsZero()) {
    copy.ClearTime = ClockFields(ClockNanoseconds(source.ClearTime) + (now_ns - time.instant_ns));
  }
}

int64_t CopyMaker::LocalOffset(int64_t unix_seconds) {
  const int64_t minute = calendar::FloorDiv(unix_seconds, 60);
  if (minute != offset_minute_) {
    offset_seconds_ = shared_->wall.local_offset(unix_seconds);
    offset_minute_ = minute;
  }
  return offset_seconds_;
}

}  // namespace client_robot::replay
