/*
 * Writes date-times as parameter text and as RFC 3339 text, and reads them from the binary and
 * text forms a server sends. Both readers collect raw fields and leave it to Normalize to carry
 * over those out of range. Both writers build their text in a stack buffer through the Put
 * helpers. The zero date-time is dealt with before either path, since it is not a calendar day to
 * be carried over or formatted.
 */
#include "mysql/protocol/datetime_codec.h"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <ctime>
#include <optional>

#include "common/civil_calendar.h"
#include "platform/local_time.h"

namespace client_robot::mysql {
namespace {

using calendar::CivilFromDays;
using calendar::DaysFromCivil;
using calendar::FloorDiv;
using calendar::FloorMod;
using calendar::kSecondsPerDay;

constexpr int64_t kNanosecondsPerSecond = 1'000'000'000;

// The text forms of a zero date: every leading part of this counts as zero.
constexpr std::string_view kZeroDateTimeText = "0000-00-00 00:00:00.000000";

// Builds a date-time from fields that may lie outside their ranges, carrying over as a
// calendar does: month 0 is December of the year before, day 0 the last day of the
// month before, and so on for the time of day.
DateTime Normalize(int64_t year, int64_t month, int64_t day, int64_t hour, int64_t minute,
                   int64_t second, int64_t nanosecond) {
  // Months are counted from 0 here, and FloorDiv rounds down, not toward zero. Month 0 of 2024
  // gives FloorDiv(-1, 12) = -1 and FloorMod(-1, 12) + 1 = 12, so December 2023.
  year += FloorDiv(month - 1, 12);
  month = FloorMod(month - 1, 12) + 1;
  int64_t seconds =
      hour * 3600 + minute * 60 + second + FloorDiv(nanosecond, kNanosecondsPerSecond);
  nanosecond = FloorMod(nanosecond, kNanosecondsPerSecond);
  // Counting from the first of the month lets any day number work: day 0 of March 2024 is one day
  // before 1 March, so 29 February. Whole days in the time of day are added too: 24:00:00 is 86400
  // seconds and moves on to the next day.
  const int64_t days =
      DaysFromCivil(year, month, 1) + (day - 1) + FloorDiv(seconds, kSecondsPerDay);
  // Leaves 0 to 86399, so the hour, minute and second below fit their one-byte fields.
  seconds = FloorMod(seconds, kSecondsPerDay);

  const calendar::CivilDate date = CivilFromDays(days);
  DateTime result;
  result.year = static_cast<int32_t>(date.year);
  result.month = static_cast<uint8_t>(date.month);
  result.day = static_cast<uint8_t>(date.day);
  result.hour = static_cast<uint8_t>(seconds / 3600);
  result.minute = static_cast<uint8_t>(seconds / 60 % 60);
  result.second = static_cast<uint8_t>(seconds % 60);
  result.nanosecond = static_cast<uint32_t>(nanosecond);
  return result;
}

// Writes `value` in decimal with at least `width` digits; returns the end.
char* PutDigits(char* out, uint64_t value, int width) {
  // 20 digits hold the largest uint64_t; `width` must not be more than that either.
  std::array<char, 20> reversed;
  int count = 0;
  // Digits come out lowest first and are turned round at the end. The body runs at least once, so
  // 0 still gives a digit; 7 with width 2 becomes "07".
  do {
    reversed[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (count < width) reversed[count++] = '0';
  while (count > 0) *out++ = reversed[--count];
  return out;
}

// Writes "." and the nanoseconds as nine digits without their trailing zeros.
char* PutFraction(char* out, uint32_t nanosecond) {
  *out++ = '.';
  // The leading zeros matter: 1000 ns is written "000001000" and trimmed to "000001". The value
  // must not be 0, or trimming would go back to the bare point; both callers test for that.
  char* end = PutDigits(out, nanosecond, 9);
  while (end[-1] == '0') --end;
  return end;
}

char* PutDate(char* out, int64_t year, uint8_t month, uint8_t day) {
  // The sign goes ahead of the padding, so -5 gives "-0005". `year` is wider than the field it
  // comes from, so negating it cannot overflow.
  if (year < 0) {
    *out++ = '-';
    year = -year;
  }
  out = PutDigits(out, static_cast<uint64_t>(year), 4);
  *out++ = '-';
  out = PutDigits(out, month, 2);
  *out++ = '-';
  return PutDigits(out, day, 2);
}

char* PutTime(char* out, uint8_t hour, uint8_t minute, uint8_t second) {
  out = PutDigits(out, hour, 2);
  *out++ = ':';
  out = PutDigits(out, minute, 2);
  *out++ = ':';
  return PutDigits(out, second, 2);
}

// Room for the longest text any field values give.
using DateTimeBuffer = std::array<char, 64>;

uint16_t ReadU16(std::span<const uint8_t> bytes, size_t at) {
  // Low byte first: E8 07 gives 0x07E8, which is 2024. The caller makes sure both bytes exist.
  return static_cast<uint16_t>(bytes[at] | bytes[at + 1] << 8);
}

uint32_t ReadU32(std::span<const uint8_t> bytes, size_t at) {
  // Each byte is widened before its shift; as a plain int, the top byte shifted by 24 could reach
  // the sign bit.
  return static_cast<uint32_t>(bytes[at]) | static_cast<uint32_t>(bytes[at + 1]) << 8 |
         static_cast<uint32_t>(bytes[at + 2]) << 16 | static_cast<uint32_t>(bytes[at + 3]) << 24;
}

// Reads the decimal digits of text[begin, end); empty when any is not a digit.
std::optional<int64_t> ReadNumber(std::string_view text, size_t begin, size_t end) {
  // Neither the bounds nor overflow are checked: callers test the text's length first and pass at
  // most six digits.
  int64_t value = 0;
  for (size_t i = begin; i < end; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

Result<void> AppendDateTimeParam(std::string& out, const DateTime& value) {
  if (value.IsZero()) {
    out.append("0000-00-00");
    return {};
  }
  // Tested before anything is appended, so a refusal leaves `out` as it was. It also holds the
  // year to four digits: with the other fields in range, the longest text is 10 + 1 + 8 + 1 + 9 =
  // 29 bytes.
  if (value.year < 1 || value.year > 9999) {
    return std::unexpected(
        Error(fmt::format("year is not in the range [1, 9999]: {}", value.year)));
  }
  DateTimeBuffer buffer;
  char* end = PutDate(buffer.data(), value.year, value.month, value.day);
  // A fraction alone is enough to bring in the time: half a second past midnight gives "
  // 00:00:00.5".
  if (value.hour != 0 || value.minute != 0 || value.second != 0 || value.nanosecond != 0) {
    *end++ = ' ';
    end = PutTime(end, value.hour, value.minute, value.second);
    if (value.nanosecond != 0) end = PutFraction(end, value.nanosecond);
  }
  out.append(buffer.data(), static_cast<size_t>(end - buffer.data()));
  return {};
}

Result<DateTime> DecodeBinaryDateTime(std::span<const uint8_t> payload) {
  const size_t length = payload.size();
  // 4 bytes hold the date, 7 add the time of day, 11 add the microseconds. The fixed offsets read
  // below rely on this test.
  if (length != 0 && length != 4 && length != 7 && length != 11) {
    return std::unexpected(Error("malformed packet"));
  }
  if (length == 0) return DateTime{};

  int64_t year = ReadU16(payload, 0);
  int64_t month = payload[2];
  int64_t day = payload[3];
  int64_t hour = 0, minute = 0, second = 0, microsecond = 0;
  if (length >= 7) {
    hour = payload[4];
    minute = payload[5];
    second = payload[6];
  }
  if (length == 11) microsecond = ReadU32(payload, 7);
  // Normalize would turn all-zero fields into a real day, 30 November of year -1, so they are
  // caught here.
  if (year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0 &&
      microsecond == 0) {
    return DateTime{};
  }
  // The microseconds are not checked for range: 1500000 carries over as 1.5 seconds. The product
  // is computed in 64 bits and cannot overflow.
  return Normalize(year, month, day, hour, minute, second, microsecond * 1000);
}

Result<DateTime> ParseDateTimeText(std::string_view text) {
  // The constant is asked whether it starts with `text`, not the other way round. So "0000-00-00
  // 00:00" passes, though its length would be refused below.
  if (text.size() <= kZeroDateTimeText.size() && kZeroDateTimeText.starts_with(text)) {
    return DateTime{};
  }
  const auto malformed = [text] {
    return std::unexpected(Error(fmt::format("invalid time string: {}", text)));
  };
  const size_t length = text.size();
  // A point and one to six digits make 21 to 26; 20 would be a point with no digits. This also
  // makes the fixed positions below valid: past 10, the text has at least 19 characters.
  if (length != 10 && length != 19 && (length < 21 || length > 26)) return malformed();
  if (text[4] != '-' || text[7] != '-') return malformed();
  std::optional<int64_t> year = ReadNumber(text, 0, 4);
  std::optional<int64_t> month = ReadNumber(text, 5, 7);
  std::optional<int64_t> day = ReadNumber(text, 8, 10);
  if (!year || !month || !day) return malformed();

  int64_t hour = 0, minute = 0, second = 0, nanosecond = 0;
  if (length > 10) {
    if (text[10] != ' ' || text[13] != ':' || text[16] != ':') return malformed();
    std::optional<int64_t> h = ReadNumber(text, 11, 13);
    std::optional<int64_t> m = ReadNumber(text, 14, 16);
    std::optional<int64_t> s = ReadNumber(text, 17, 19);
    if (!h || !m || !s) return malformed();
    hour = *h;
    minute = *m;
    second = *s;
  }
  if (length > 19) {
    if (text[19] != '.') return malformed();
    std::optional<int64_t> fraction = ReadNumber(text, 20, length);
    if (!fraction) return malformed();
    nanosecond = *fraction;
    // Scales the fraction to nine digits: ".25" is read as 25 with two digits, and seven
    // multiplications give 250000000.
    for (size_t digits = length - 20; digits < 9; ++digits) nanosecond *= 10;
  }
  // Field ranges are not checked, so "2024-02-30" gives 1 March 2024.
  return Normalize(*year, *month, *day, hour, minute, second, nanosecond);
}

std::string DateTimeToRfc3339(const DateTime& value) {
  if (value.IsZero()) return "0001-01-01T00:00:00Z";

  std::tm fields{};
  // std::tm counts years from 1900 and months from 0: May 2024 is 124 and 4.
  fields.tm_year = value.year - 1900;
  fields.tm_mon = value.month - 1;
  fields.tm_mday = value.day;
  fields.tm_hour = value.hour;
  fields.tm_min = value.minute;
  fields.tm_sec = value.second;
  // A negative value leaves it to the zone's rules whether summer time applies, as DateTime does
  // not say.
  fields.tm_isdst = -1;
  // Fields that name no instant the zone can place are shown as UTC.
  const std::optional<std::time_t> instant = platform::FromLocalTime(fields);
  const long offset_seconds = instant ? platform::LocalUtcOffsetSeconds(*instant) : 0;

  DateTimeBuffer buffer;
  char* end = PutDate(buffer.data(), value.year, value.month, value.day);
  *end++ = 'T';
  end = PutTime(end, value.hour, value.minute, value.second);
  if (value.nanosecond != 0) end = PutFraction(end, value.nanosecond);
  if (offset_seconds == 0) {
    *end++ = 'Z';
  } else {
    // RFC 3339 offsets have no seconds, so only whole minutes are kept: 19800 gives 330 and
    // "+05:30", -12600 gives -210 and "-03:30". The sign is written first because PutDigits takes
    // an unsigned value.
    long offset_minutes = offset_seconds / 60;
    *end++ = offset_minutes < 0 ? '-' : '+';
    if (offset_minutes < 0) offset_minutes = -offset_minutes;
    end = PutDigits(end, static_cast<uint64_t>(offset_minutes / 60), 2);
    *end++ = ':';
    end = PutDigits(end, static_cast<uint64_t>(offset_minutes % 60), 2);
  }
  return std::string(buffer.data(), end);
}

}  // namespace client_robot::mysql
