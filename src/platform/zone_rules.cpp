/*
 * Works out which UTC offset applies at a given moment by placing the two yearly changes on the
 * calendar and comparing instants with them. ParsePosixZone reads a TZ string into such rules
 * through a small left-to-right reader. UtcToLocal and LocalToUtc take rules through a callback by
 * year, and both rest on the same conversion of a rule date to seconds. Everything is counted in
 * 64-bit seconds and days since 1970, with floor division so that earlier, negative times land on
 * the right day. Nothing is kept between calls.
 */
#include "platform/zone_rules.h"

#include <cctype>
#include <string>

#include "common/civil_calendar.h"

namespace client_robot::platform {
namespace {

using calendar::CivilFromDays;
using calendar::DaysFromCivil;
using calendar::FloorDiv;
using calendar::FloorMod;
using calendar::kSecondsPerDay;

bool IsLeap(int64_t year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int DaysInMonth(int64_t year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeap(year) ? 29 : kDays[month - 1];
}

// Weekday (0 Sunday) of a day count since 1970-01-01, a Thursday.
int Weekday(int64_t days) { return static_cast<int>(FloorMod(days + 4, 7)); }

// Local seconds since 1970-01-01 00:00 of the change on `date` in `year`.
int64_t LocalChange(int64_t year, const RuleDate& date) {
  int64_t day;
  if (date.day != 0) {
    day = DaysFromCivil(year, date.month, date.day);
  } else {
    const int64_t first = DaysFromCivil(year, date.month, 1);
    // Steps from the 1st to the first wanted weekday, then on by whole weeks. For the last Sunday
    // of October 2024, the 1st is a Tuesday, so the first Sunday is the 6th; four weeks more is
    // day 34, past the end, and the loop steps back to the 27th.
    day = first + FloorMod(date.weekday - Weekday(first), 7) + 7 * (date.week - 1);
    // "Week 5" is the last such weekday of the month.
    while (day >= first + DaysInMonth(year, date.month)) day -= 7;
  }
  return day * kSecondsPerDay + date.seconds;
}

int64_t CivilYearOf(int64_t local_seconds) {
  // Floor division keeps times before 1970 right: second -1 belongs to day -1, 31 December 1969,
  // where plain division would give day 0.
  return CivilFromDays(FloorDiv(local_seconds, kSecondsPerDay)).year;
}

bool IsDaylightAt(int64_t t, const ZoneRules& r) {
  if (!r.HasDaylight()) return false;
  const int64_t year = CivilYearOf(t + r.standard_offset);
  // Each change is stated in the local time that holds just before it, so the start uses the
  // standard offset and the end the daylight one. For CET, 02:00 in March and 03:00 in October
  // both come out as 01:00 UTC.
  const int64_t start = LocalChange(year, r.daylight_start) - r.standard_offset;
  const int64_t end = LocalChange(year, r.daylight_end) - r.daylight_offset;
  // Southern zones end daylight time early in the year and start it late.
  return start < end ? (t >= start && t < end) : !(t >= end && t < start);
}

// --- POSIX TZ -------------------------------------------------------------------------

class TzReader {
 public:
  explicit TzReader(std::string_view text) : text_(text) {}
  bool AtEnd() const { return pos_ == text_.size(); }
  bool Take(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) return ++pos_, true;
    return false;
  }
  // A zone abbreviation: three or more letters, or anything but '>' between '<' and '>'.
  bool Name() {
    const size_t begin = pos_;
    if (Take('<')) {
      while (pos_ < text_.size() && text_[pos_] != '>') ++pos_;
      // The count includes both brackets, so 5 means at least three characters between them, as in
      // "<+03>".
      return Take('>') && pos_ - begin >= 5;
    }
    while (pos_ < text_.size() && std::isalpha(static_cast<unsigned char>(text_[pos_]))) ++pos_;
    return pos_ - begin >= 3;
  }
  std::optional<int64_t> Number(int64_t max) {
    int64_t value = 0;
    const size_t begin = pos_;
    while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) {
      value = value * 10 + (text_[pos_++] - '0');
      // Checking after each digit stops a long run of digits before the value can overflow.
      if (value > max) return std::nullopt;
    }
    if (pos_ == begin) return std::nullopt;
    return value;
  }
  // [+-]hh[:mm[:ss]] in seconds.
  std::optional<int64_t> Time(int64_t max_hours) {
    // The sign is taken first and applied to the whole sum, so "-5:30" is -19800 seconds and not
    // -5 hours plus 30 minutes.
    const bool negative = Take('-');
    if (!negative) Take('+');
    auto hours = Number(max_hours);
    if (!hours) return std::nullopt;
    int64_t seconds = *hours * 3600;
    if (Take(':')) {
      auto minutes = Number(59);
      if (!minutes) return std::nullopt;
      seconds += *minutes * 60;
      if (Take(':')) {
        auto secs = Number(59);
        if (!secs) return std::nullopt;
        seconds += *secs;
      }
    }
    return negative ? -seconds : seconds;
  }
  // ",Mm.w.d[/time]"; the Julian-day forms are not taken.
  std::optional<RuleDate> Date() {
    RuleDate date;
    if (!Take('M')) return std::nullopt;
    auto month = Number(12);
    if (!month || *month < 1 || !Take('.')) return std::nullopt;
    auto week = Number(5);
    if (!week || *week < 1 || !Take('.')) return std::nullopt;
    auto weekday = Number(6);
    if (!weekday) return std::nullopt;
    date.month = static_cast<int>(*month);
    date.week = static_cast<int>(*week);
    date.weekday = static_cast<int>(*weekday);
    // Without a time the change stays at RuleDate's default of 02:00.
    if (Take('/')) {
      auto time = Time(167);
      if (!time) return std::nullopt;
      date.seconds = *time;
    }
    return date;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

}  // namespace

std::optional<ZoneRules> ParsePosixZone(std::string_view tz) {
  // A leading colon marks a form that POSIX leaves to the system, so it is not read as a rule.
  if (!tz.empty() && tz.front() == ':') return std::nullopt;
  TzReader in(tz);
  ZoneRules rules;
  if (!in.Name()) return std::nullopt;
  if (in.AtEnd()) {
    // "UTC", "GMT": a name alone is UTC.
    return rules;
  }
  // POSIX offsets count west of UTC.
  auto offset = in.Time(24);
  if (!offset) return std::nullopt;
  // The sign is turned round: "EET-2" reads as -7200 and becomes 7200 seconds east.
  rules.standard_offset = -*offset;
  rules.daylight_offset = rules.standard_offset;
  if (in.AtEnd()) return rules;
  if (!in.Name()) return std::nullopt;
  rules.daylight_offset = rules.standard_offset + 3600;
  // After the daylight name comes the end, a comma or an offset of its own. Without an offset,
  // daylight time is one hour ahead of standard time.
  if (!in.AtEnd() && !in.Take(',')) {
    auto daylight = in.Time(24);
    if (!daylight) return std::nullopt;
    rules.daylight_offset = -*daylight;
    if (!in.AtEnd() && !in.Take(',')) return std::nullopt;
  }
  if (in.AtEnd()) {
    // No rule given: the second Sunday of March to the first Sunday of November.
    rules.daylight_start = {.month = 3, .week = 2, .weekday = 0};
    rules.daylight_end = {.month = 11, .week = 1, .weekday = 0};
    return rules;
  }
  auto start = in.Date();
  if (!start || !in.Take(',')) return std::nullopt;
  auto end = in.Date();
  if (!end || !in.AtEnd()) return std::nullopt;
  rules.daylight_start = *start;
  rules.daylight_end = *end;
  return rules;
}

int64_t OffsetAt(int64_t t, const RulesOfYear& rules_of_year) {
  // The year is taken in UTC first; the rules of that year place the local year.
  const ZoneRules first = rules_of_year(CivilYearOf(t));
  // Near New Year the local year can differ from the UTC one: 23:30 UTC on 31 December is already
  // the next year at one hour east, and that year's rules apply.
  const int64_t local_year = CivilYearOf(t + first.standard_offset);
  const ZoneRules r = local_year == CivilYearOf(t) ? first : rules_of_year(local_year);
  return IsDaylightAt(t, r) ? r.daylight_offset : r.standard_offset;
}

std::tm UtcToLocal(int64_t t, const RulesOfYear& rules_of_year) {
  const ZoneRules r = rules_of_year(CivilYearOf(t));
  const int64_t offset = OffsetAt(t, rules_of_year);
  const int64_t local = t + offset;
  const int64_t days = FloorDiv(local, kSecondsPerDay);
  const int64_t second_of_day = local - days * kSecondsPerDay;
  const calendar::CivilDate civil = CivilFromDays(days);
  std::tm fields{};
  fields.tm_year = static_cast<int>(civil.year - 1900);
  fields.tm_mon = static_cast<int>(civil.month - 1);
  fields.tm_mday = static_cast<int>(civil.day);
  fields.tm_hour = static_cast<int>(second_of_day / 3600);
  fields.tm_min = static_cast<int>(second_of_day / 60 % 60);
  fields.tm_sec = static_cast<int>(second_of_day % 60);
  fields.tm_wday = Weekday(days);
  fields.tm_yday = static_cast<int>(days - DaysFromCivil(civil.year, 1, 1));
  fields.tm_isdst =
      r.HasDaylight() && offset == r.daylight_offset && r.daylight_offset != r.standard_offset;
  return fields;
}

int64_t LocalToUtc(const std::tm& fields, const RulesOfYear& rules_of_year) {
  // Months beyond 0 to 11 roll into years; days, hours, minutes and seconds simply add.
  const int64_t year = int64_t{fields.tm_year} + 1900 + FloorDiv(fields.tm_mon, 12);
  // Floor arithmetic also takes negative months: tm_mon -1 gives December of the year before.
  const int month = static_cast<int>(FloorMod(fields.tm_mon, 12)) + 1;
  const int64_t local = (DaysFromCivil(year, month, 1) + fields.tm_mday - 1) * kSecondsPerDay +
                        int64_t{fields.tm_hour} * 3600 + int64_t{fields.tm_min} * 60 +
                        fields.tm_sec;

  // The year is taken from the summed-up time, since days or hours out of range may have carried
  // it into another year.
  const ZoneRules r = rules_of_year(CivilYearOf(local));
  const int64_t as_standard = local - r.standard_offset;
  if (!r.HasDaylight() || fields.tm_isdst == 0) return as_standard;
  const int64_t as_daylight = local - r.daylight_offset;
  if (fields.tm_isdst > 0) return as_daylight;
  // Reading the time as daylight time first decides the doubtful hours. For CET, 02:30 on the
  // October change day gives 00:30 UTC, before the end at 01:00, so the earlier one is taken. In
  // March the same 00:30 UTC is before the start, so standard time gives 01:30 UTC, shown as
  // 03:30.
  if (IsDaylightAt(as_daylight, r)) return as_daylight;
  return as_standard;
}

}  // namespace client_robot::platform
