#include "platform/zone_rules.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace client_robot::platform {
namespace {

constexpr const char* kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
constexpr const char* kSydney = "AEST-10AEDT,M10.1.0,M4.1.0/3";
constexpr const char* kKolkata = "IST-5:30";
constexpr const char* kStJohns = "NST3:30NDT,M3.2.0,M11.1.0";

RulesOfYear Rules(const char* tz) {
  std::optional<ZoneRules> rules = ParsePosixZone(tz);
  EXPECT_TRUE(rules.has_value()) << tz;
  return [r = rules.value_or(ZoneRules{})](int64_t) { return r; };
}

// Seconds since 1970 of a UTC calendar time, counted independently of the code under
// test (proleptic Gregorian calendar).
int64_t Utc(int64_t y, int m, int d, int hh = 0, int mm = 0, int ss = 0) {
  int64_t days = 0;
  auto leap = [](int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); };
  for (int64_t year = 1970; year < y; ++year) days += leap(year) ? 366 : 365;
  for (int64_t year = y; year < 1970; ++year) days -= leap(year) ? 366 : 365;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  for (int month = 1; month < m; ++month) days += kDays[month - 1] + (month == 2 && leap(y));
  days += d - 1;
  return days * 86400 + hh * 3600 + mm * 60 + ss;
}

std::string Show(const std::tm& t) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d%s", t.tm_year + 1900,
                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec, t.tm_isdst ? " dst" : "");
  return text;
}

struct ToLocalCase {
  const char* zone;
  int64_t utc;
  const char* local;
  int64_t offset;
};

TEST(ZoneRulesTest, UtcToLocalAcrossChangesHemispheresAndTheWholeYearRange) {
  const std::vector<ToLocalCase> cases = {
      // The last second before and the first after each change, north and south.
      {kBerlin, Utc(2024, 3, 31, 0, 59, 59), "2024-03-31 01:59:59", 3600},
      {kBerlin, Utc(2024, 3, 31, 1), "2024-03-31 03:00:00 dst", 7200},
      {kBerlin, Utc(2024, 10, 27, 0, 59, 59), "2024-10-27 02:59:59 dst", 7200},
      {kBerlin, Utc(2024, 10, 27, 1), "2024-10-27 02:00:00", 3600},
      {kSydney, Utc(2024, 1, 15), "2024-01-15 11:00:00 dst", 39600},
      {kSydney, Utc(2024, 7, 15), "2024-07-15 10:00:00", 36000},
      {kSydney, Utc(2024, 4, 6, 15, 59, 59), "2024-04-07 02:59:59 dst", 39600},
      {kSydney, Utc(2024, 4, 6, 16), "2024-04-07 02:00:00", 36000},
      {kSydney, Utc(2024, 10, 5, 15, 59, 59), "2024-10-06 01:59:59", 36000},
      {kSydney, Utc(2024, 10, 5, 16), "2024-10-06 03:00:00 dst", 39600},
      {kStJohns, Utc(2024, 1, 15, 12), "2024-01-15 08:30:00", -12600},
      {kStJohns, Utc(2024, 7, 15, 12), "2024-07-15 09:30:00 dst", -9000},
      // Years far outside what the C library of Windows converts.
      {kKolkata, Utc(1, 1, 1), "0001-01-01 05:30:00", 19800},
      {kBerlin, Utc(1, 7, 1, 12), "0001-07-01 14:00:00 dst", 7200},
      {kBerlin, Utc(1, 1, 1), "0001-01-01 01:00:00", 3600},
      {"UTC", Utc(9999, 12, 31, 23, 59, 59), "9999-12-31 23:59:59", 0},
      {kBerlin, Utc(9999, 12, 31, 23, 30), "10000-01-01 00:30:00", 3600},
      {kKolkata, Utc(1969, 12, 31, 23, 59, 59), "1970-01-01 05:29:59", 19800},
      // Leap days: 1900 has none, 2000 has one.
      {"UTC", Utc(1900, 3, 1), "1900-03-01 00:00:00", 0},
      {"UTC", Utc(2000, 2, 29, 12), "2000-02-29 12:00:00", 0},
      // No rules given: the United States' rules.
      {"EST5EDT", Utc(2024, 7, 1, 12), "2024-07-01 08:00:00 dst", -14400},
      {"EST5EDT", Utc(2024, 3, 10, 6, 59, 59), "2024-03-10 01:59:59", -18000},
  };
  for (const ToLocalCase& c : cases) {
    EXPECT_EQ(Show(UtcToLocal(c.utc, Rules(c.zone))), c.local) << c.zone << " at " << c.utc;
    EXPECT_EQ(OffsetAt(c.utc, Rules(c.zone)), c.offset) << c.zone << " at " << c.utc;
  }
}

struct ToUtcCase {
  const char* zone;
  int year, month0, day, hour, minute;
  int isdst;
  int64_t utc;
};

TEST(ZoneRulesTest, LocalToUtcRollsOverAndResolvesSkippedAndRepeatedTimes) {
  const std::vector<ToUtcCase> cases = {
      {kBerlin, 2024, 0, 15, 12, 0, -1, Utc(2024, 1, 15, 11)},
      {kBerlin, 2024, 6, 15, 12, 0, -1, Utc(2024, 7, 15, 10)},
      // 02:30 does not occur on 31 March: read as standard time, i.e. 03:30 CEST.
      {kBerlin, 2024, 2, 31, 2, 30, -1, Utc(2024, 3, 31, 1, 30)},
      // 02:30 occurs twice on 27 October: the earlier, unless standard time is asked for.
      {kBerlin, 2024, 9, 27, 2, 30, -1, Utc(2024, 10, 27, 0, 30)},
      {kBerlin, 2024, 9, 27, 2, 30, 0, Utc(2024, 10, 27, 1, 30)},
      {kBerlin, 2024, 9, 27, 2, 30, 1, Utc(2024, 10, 27, 0, 30)},
      {kSydney, 2024, 3, 7, 2, 30, -1, Utc(2024, 4, 6, 15, 30)},
      // Month 12 is January of the next year; day 0 the last of the month before.
      {kBerlin, 2024, 12, 1, 0, 0, -1, Utc(2024, 12, 31, 23)},
      {"UTC", 2024, 2, 0, 0, 0, -1, Utc(2024, 2, 29)},
      {"UTC", 2024, -1, 1, 0, 0, -1, Utc(2023, 12, 1)},
      {"UTC", 2024, 0, 1, 48, 0, -1, Utc(2024, 1, 3)},
      {"UTC", 2024, 0, 1, 0, -1, -1, Utc(2023, 12, 31, 23, 59)},
      {"UTC", 1, 0, 1, 0, 0, -1, -62135596800},
      {kKolkata, 1, 0, 1, 5, 30, -1, -62135596800},
      {"UTC", 9999, 11, 31, 23, 59, -1, 253402300740},
  };
  for (const ToUtcCase& c : cases) {
    std::tm fields{};
    fields.tm_year = c.year - 1900;
    fields.tm_mon = c.month0;
    fields.tm_mday = c.day;
    fields.tm_hour = c.hour;
    fields.tm_min = c.minute;
    fields.tm_isdst = c.isdst;
    EXPECT_EQ(LocalToUtc(fields, Rules(c.zone)), c.utc)
        << c.zone << " " << c.year << "-" << c.month0 + 1 << "-" << c.day << " " << c.hour << ":"
        << c.minute << " isdst " << c.isdst;
  }
}

TEST(ZoneRulesTest, EveryHourRoundTripsThroughLocalFields) {
  for (const char* zone : {kBerlin, kSydney, kStJohns, kKolkata}) {
    for (int64_t t = Utc(2023, 12, 30); t < Utc(2025, 1, 2); t += 1800) {
      const std::tm local = UtcToLocal(t, Rules(zone));
      ASSERT_EQ(LocalToUtc(local, Rules(zone)), t) << zone << " " << Show(local);
    }
  }
}

TEST(ZoneRulesTest, TakesOnlyPosixZoneValues) {
  for (const char* tz : {"UTC", "GMT", "EET-2", "IST-5:30", "<+0330>-3:30", "EST5EDT", kBerlin,
                         kSydney, "XXX-1YYY-3,M3.5.0/-1,M10.5.0/26"}) {
    EXPECT_TRUE(ParsePosixZone(tz).has_value()) << tz;
  }
  for (const char* tz : {"", "Europe/Berlin", ":UTC", "U", "EET-", "EET-25", "CET-1CEST,J60,J300",
                         "CET-1CEST,M13.5.0,M10.5.0", "CET-1CEST,M3.5.0", "EET-2 "}) {
    EXPECT_FALSE(ParsePosixZone(tz).has_value()) << tz;
  }
  EXPECT_EQ(ParsePosixZone("<+0330>-3:30")->standard_offset, 12600);
  EXPECT_EQ(ParsePosixZone("XXX-1YYY-3,M3.5.0/-1,M10.5.0/26")->daylight_offset, 10800);
}

#ifndef _WIN32
// The C library of Linux reads the same POSIX values: it must agree on every instant
// from 1970 (before that it applies no daylight saving time; these rules apply to every
// year, as Windows' current rules do).
TEST(ZoneRulesTest, AgreesWithTheCLibraryOnPosixValues) {
  const char* saved = std::getenv("TZ");
  const std::string saved_tz = saved ? saved : "";
  // (Not "EST5EDT": Linux has a zone database file of that name, with its history.)
  for (const char* zone : {kBerlin, kSydney, kStJohns, kKolkata}) {
    setenv("TZ", zone, 1);
    tzset();
    for (int64_t t = Utc(1970, 1, 1); t < Utc(2100, 1, 1); t += 86400 * 7 + 3599) {
      const time_t tt = static_cast<time_t>(t);
      std::tm expected{};
      localtime_r(&tt, &expected);
      ASSERT_EQ(Show(UtcToLocal(t, Rules(zone))), Show(expected)) << zone << " at " << t;
      ASSERT_EQ(OffsetAt(t, Rules(zone)), expected.tm_gmtoff) << zone << " at " << t;
    }
  }
  if (saved) {
    setenv("TZ", saved_tz.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
#endif

}  // namespace
}  // namespace client_robot::platform
