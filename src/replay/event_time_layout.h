#pragma once
// The layouts of date-time text that fresh event times are written in: a template's
// `event_time` read into its fields and layout, and a moment written back in that layout.
//
// Recognized: YYYY<d>MM<d>DD<b>hh:mm:ss[<f>fraction][zone], where <d> is '-', '/' or '.'
// (the same both times), <b> a blank or 'T', <f> '.' or ',' followed by 1 to 9 digits, and
// zone nothing (local time), 'Z' (UTC), or an offset written +hh:mm, +hhmm or +hh (or with
// '-'). Every field has its fixed number of digits; nothing else may precede or follow.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/date_time.h"

namespace client_robot::replay {

inline constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

struct EventTimeLayout {
  enum class Zone : uint8_t {
    kNone,     // local time, no suffix
    kUtc,      // "Z"
    kColon,    // "+hh:mm"
    kCompact,  // "+hhmm"
    kHours,    // "+hh"
  };

  char date_separator = '-';
  char between = ' ';             // between the date and the time: ' ' or 'T'
  char fraction_separator = '.';  // '.' or ','; unused without fraction digits
  uint8_t fraction_digits = 0;    // 0 to 9
  Zone zone = Zone::kNone;

  // The length of every text in this layout.
  size_t Length() const;
  friend bool operator==(const EventTimeLayout&, const EventTimeLayout&) = default;
};

// A date-time text read: its layout, the clock fields as written, and the offset its zone
// suffix gives (none: a local time).
struct EventTimeText {
  EventTimeLayout layout;
  DateTime fields;
  std::optional<int32_t> offset_seconds;
};

// The text read, or none when it is not a date-time in a recognized layout (or names no
// real date or time of day).
std::optional<EventTimeText> ReadEventTime(std::string_view text);

// Writes `fields` in `layout` over `out` (which then holds exactly that text; no
// allocation when its capacity suffices), with `offset_seconds` in the zone suffix of the
// offset layouts. An offset that is not whole hours is written +hhmm in the +hh layout.
// The year must be 1 to 9999.
void WriteEventTime(const EventTimeLayout& layout, const DateTime& fields, int32_t offset_seconds,
                    std::string& out);

// Clock fields as nanoseconds from 1970-01-01 00:00:00 of the same clock, and back:
// calendar arithmetic, with no time zone.
int64_t ClockNanoseconds(const DateTime& fields);
DateTime ClockFields(int64_t nanoseconds);

}  // namespace client_robot::replay
