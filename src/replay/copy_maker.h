#pragma once
// Makes each copy from its template: the template's fields and NULLs with the copy's
// number, and what the options ask beyond that: with -fresh-times an event_time of the
// moment the copy is made (in the template's layout, its clear_time moved by as much),
// with -unique-alarm-ids an alarm_id that ends in the copy's number. Each worker keeps a
// maker of its own (a copy of the run's); making a copy allocates nothing once the
// worker's record has room for its texts.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alarm_store/column_width.h"
#include "model/alarm.h"
#include "replay/copy_plan.h"
#include "replay/event_time_layout.h"

namespace client_robot::replay {

// What copies change beyond their number.
struct CopyChanges {
  bool fresh_times = false;
  bool unique_alarm_ids = false;
  // The alarm_id column's width, read at start; none: no limit known.
  std::optional<alarm_store::ColumnWidth> alarm_id_width = std::nullopt;

  bool Any() const { return fresh_times || unique_alarm_ids; }
};

// The time of day for fresh times: now, and the local zone's offset from UTC (seconds
// east) at an instant (seconds since 1970 UTC). The machine's by default; tests give
// their own.
struct WallClock {
  std::function<std::chrono::system_clock::time_point()> now;
  std::function<int64_t(int64_t)> local_offset;

  static WallClock Machine();
};

// A template whose event_time -fresh-times keeps as it is: empty, NULL or no date-time.
struct KeptEventTime {
  size_t element = 0;
  int64_t alarm_seq = 0;
  std::string text;
  bool null = false;
};

class CopyMaker {
 public:
  // Copies with their number only.
  CopyMaker() = default;
  // For the templates of `plan`, which must outlive the maker and its copies.
  CopyMaker(const CopyPlan& plan, CopyChanges changes, WallClock wall = WallClock::Machine());

  // Makes `copy` the copy of `ticket`'s template numbered as the ticket says.
  void Make(const CopyTicket& ticket, Alarm& copy);

  // The templates whose event_time stays as it is under -fresh-times, in plan order.
  std::vector<KeptEventTime> KeptEventTimes() const;

 private:
  // A template's event time as read at start; none when -fresh-times keeps it.
  struct TemplateTime {
    std::optional<EventTimeText> text;
    int64_t instant_ns = 0;  // the moment it names, since 1970 UTC
  };
  struct Shared {
    const CopyPlan* plan = nullptr;
    CopyChanges changes;
    WallClock wall;
    std::vector<std::vector<TemplateTime>> times;  // by element, then template
  };

  void Freshen(const TemplateTime& time, const Alarm& source, Alarm& copy);
  // The local offset at `unix_seconds`, read again only when the minute changes.
  int64_t LocalOffset(int64_t unix_seconds);

  std::shared_ptr<const Shared> shared_;
  int64_t offset_minute_ = INT64_MIN;
  int64_t offset_seconds_ = 0;
};

}  // namespace client_robot::replay
