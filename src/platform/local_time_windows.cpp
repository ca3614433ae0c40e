// Local time on Windows, converted here rather than by the C library: its localtime and
// mktime cover only the years 1970 to 3000, and dates are exchanged for the years 1 to
// 9999. The zone's rules come from the TZ environment variable when it holds a POSIX TZ
// value, else from the system's rules for each year.
#include <windows.h>

#include <array>
#include <cstdlib>
#include <mutex>

#include "platform/local_time.h"
#include "platform/zone_rules.h"

namespace client_robot::platform {
namespace {

// The day of a SYSTEMTIME of zone information: "day-in-month" form (year 0; wDay is the
// week, 5 the last) or, rarely, an absolute date.
RuleDate FromSystemTime(const SYSTEMTIME& t) {
  RuleDate date;
  date.month = t.wMonth;
  if (t.wYear != 0) {
    date.day = t.wDay;
  } else {
    date.week = t.wDay;
    date.weekday = t.wDayOfWeek;
  }
  date.seconds = int64_t{t.wHour} * 3600 + int64_t{t.wMinute} * 60 + t.wSecond;
  return date;
}

ZoneRules FromZoneInformation(const TIME_ZONE_INFORMATION& zone) {
  // Bias counts minutes west of UTC: UTC = local time + bias.
  ZoneRules rules;
  rules.standard_offset = -int64_t{zone.Bias + zone.StandardBias} * 60;
  rules.daylight_offset = -int64_t{zone.Bias + zone.DaylightBias} * 60;
  if (zone.StandardDate.wMonth != 0 && zone.DaylightDate.wMonth != 0) {
    rules.daylight_start = FromSystemTime(zone.DaylightDate);
    rules.daylight_end = FromSystemTime(zone.StandardDate);
  }
  return rules;
}

// The system zone's rules of a year. Windows holds rules per year for some zones
// (dynamic daylight time); asking costs a registry read, so recent years are kept.
ZoneRules SystemRules(int64_t year) {
  struct Entry {
    int64_t year = INT64_MIN;
    ZoneRules rules;
  };
  static std::mutex mutex;
  static std::array<Entry, 4> kept;
  static size_t next = 0;
  std::lock_guard lock(mutex);
  for (const Entry& e : kept) {
    if (e.year == year) return e.rules;
  }
  TIME_ZONE_INFORMATION zone{};
  // Years outside what the system can be asked about take the nearest one's rules.
  const USHORT asked = static_cast<USHORT>(year < 1601 ? 1601 : year > 30827 ? 30827 : year);
  if (!GetTimeZoneInformationForYear(asked, nullptr, &zone) &&
      GetTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) {
    zone = TIME_ZONE_INFORMATION{};
  }
  Entry& slot = kept[next++ % kept.size()];
  slot = {year, FromZoneInformation(zone)};
  return slot.rules;
}

// TZ is read at every conversion, as the C library does after tzset().
RulesOfYear CurrentRules() {
  if (const char* tz = std::getenv("TZ"); tz != nullptr && *tz != '\0') {
    if (std::optional<ZoneRules> rules = ParsePosixZone(tz)) {
      return [rules = *rules](int64_t) { return rules; };
    }
  }
  return SystemRules;
}

}  // namespace

std::tm ToLocalTime(std::time_t t) { return UtcToLocal(t, CurrentRules()); }

std::optional<std::time_t> FromLocalTime(std::tm fields) {
  return static_cast<std::time_t>(LocalToUtc(fields, CurrentRules()));
}

long LocalUtcOffsetSeconds(std::time_t t) { return static_cast<long>(OffsetAt(t, CurrentRules())); }

std::optional<std::filesystem::path> ZoneDatabaseDirectory() {
  // Windows has no zone database of its own; one may be named as on other systems.
  if (const char* dir = std::getenv("ZONEINFO"); dir != nullptr && *dir != '\0') {
    return std::filesystem::path(dir);
  }
  return std::nullopt;
}

}  // namespace client_robot::platform
