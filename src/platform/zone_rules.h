#pragma once
// Time-zone rules in the form that Windows' zone information and POSIX TZ strings
// share: a standard offset and, optionally, daylight saving time that begins and ends
// each year on a rule date ("the last Sunday of March at 02:00 local time"). Converts
// between UTC instants and local calendar fields under such rules for any year the
// calendar fields can hold, without the C library's range limits (Windows' mktime and
// localtime stop at 1970 and 3000). Pure functions.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string_view>

namespace client_robot::platform {

// The day of a change of offset within a year.
struct RuleDate {
  int month = 0;    // 1 to 12; 0: no change
  int week = 1;     // the week-th `weekday` of the month, 1 to 4; 5 is the last one
  int weekday = 0;  // 0 Sunday to 6 Saturday
  int day = 0;      // when not 0: this day of the month instead of week and weekday
  // Local time of day of the change, in seconds; POSIX lets it be negative or past 24 h.
  int64_t seconds = 2 * 3600;
};

struct ZoneRules {
  int64_t standard_offset = 0;  // seconds east of UTC
  int64_t daylight_offset = 0;  // seconds east of UTC while daylight saving time is in force
  RuleDate daylight_start;      // time of day in local standard time
  RuleDate daylight_end;        // time of day in local daylight time
  bool HasDaylight() const { return daylight_start.month != 0 && daylight_end.month != 0; }
};

// The rules in force in a calendar year (Windows keeps rules per year).
using RulesOfYear = std::function<ZoneRules(int64_t year)>;

// Rules of a POSIX TZ value: "UTC", "EET-2", "IST-5:30",
// "CET-1CEST,M3.5.0,M10.5.0/3", "<+0330>-3:30". Daylight saving time without rules
// ("EST5EDT") takes the United States' rules of 2007. Empty for what is not of that
// form, such as a zone database name ("Europe/Berlin").
std::optional<ZoneRules> ParsePosixZone(std::string_view tz);

// Calendar fields of instant `t` (seconds since 1970-01-01 UTC) in the zone, with
// tm_wday, tm_yday and tm_isdst set.
std::tm UtcToLocal(int64_t t, const RulesOfYear& rules);

// Seconds east of UTC in force at instant `t`.
int64_t OffsetAt(int64_t t, const RulesOfYear& rules);

// The instant that local calendar fields name, with mktime's rules: out-of-range fields
// roll over; tm_isdst 0 reads them as standard time, above 0 as daylight time, below 0
// lets the zone decide (a time that occurs twice is the earlier one; a time skipped by
// the change to daylight time is read as standard time, so it lands after the change).
int64_t LocalToUtc(const std::tm& fields, const RulesOfYear& rules);

}  // namespace client_robot::platform
