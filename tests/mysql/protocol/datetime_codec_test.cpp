/*
 * Checks the conversions of DateTime: to the text sent as a statement parameter, from the binary
 * and text forms of a result, and to RFC 3339 with a local offset. Most tests walk a table of
 * inputs and expected values, and pin both the accepted forms and the exact error texts. The zero
 * date runs through all of them as a special value, while a zero month or day in another date
 * rolls back to an earlier one. The RFC 3339 cases depend on the process-wide TZ setting, so each
 * one sets it before converting and puts it back afterwards.
 */
#include "mysql/protocol/datetime_codec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/zone_rules.h"

namespace client_robot::mysql {

// This must stand outside the unnamed namespace: GoogleTest finds it by argument-dependent lookup
// in the namespace of DateTime. The casts to int matter because a uint8_t would be streamed as a
// character.
void PrintTo(const DateTime& v, std::ostream* os) {
  *os << v.year << '-' << int{v.month} << '-' << int{v.day} << ' ' << int{v.hour} << ':'
      << int{v.minute} << ':' << int{v.second} << '.' << v.nanosecond;
}

namespace {

DateTime Make(int32_t year, uint8_t month, uint8_t day, uint8_t hour = 0, uint8_t minute = 0,
              uint8_t second = 0, uint32_t nanosecond = 0) {
  return DateTime{year, month, day, hour, minute, second, nanosecond};
}

// Sets the process's local time zone for one test and restores the previous one.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* zone) {
    // The old value is copied into a string because the pointer from getenv may no longer be valid
    // once the variable is changed.
    if (const char* previous = std::getenv("TZ")) previous_ = previous;
    Set(zone);
  }
  // A null pointer stands for a variable that was not set before, so the destructor removes it
  // instead of leaving an empty value behind.
  ~ScopedTimeZone() { Set(previous_ ? previous_->c_str() : nullptr); }
  // A copy would restore the zone a second time, at the end of its own lifetime.
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  static void Set(const char* zone) {
#ifdef _WIN32
    // On Windows, setting a variable to an empty string removes it, so this one call covers both
    // cases.
    _putenv_s("TZ", zone ? zone : "");
    _tzset();
#else
    if (zone) {
      setenv("TZ", zone, 1);
    } else {
      unsetenv("TZ");
    }
    // The C library keeps the zone it has read, so it has to be told to read TZ again after each
    // change.
    tzset();
#endif
  }

  // Empty when TZ was not set, which is different from TZ holding an empty string.
  std::optional<std::string> previous_;
};

struct ParamCase {
  DateTime value;
  std::string_view text;
};

// The time is left out when hour, minute, second and nanosecond are all zero; one second or one
// nanosecond brings the whole time back. Trailing zeros of the fraction are dropped, so
// 120'000'000 ns becomes .12 and 10 ns becomes .00000001. The year is padded to four digits.
TEST(AppendDateTimeParamTest, WritesTheShortestFormThatKeepsTheValue) {
  for (const ParamCase& c : {
           ParamCase{DateTime{}, "0000-00-00"},
           ParamCase{Make(2024, 3, 5), "2024-03-05"},
           ParamCase{Make(2024, 3, 5, 10, 20, 30), "2024-03-05 10:20:30"},
           ParamCase{Make(2024, 3, 5, 10, 20, 30, 500'000'000), "2024-03-05 10:20:30.5"},
           ParamCase{Make(2024, 3, 5, 0, 0, 1), "2024-03-05 00:00:01"},
           ParamCase{Make(2024, 3, 5, 0, 0, 0, 120'000'000), "2024-03-05 00:00:00.12"},
           ParamCase{Make(1, 1, 1, 0, 0, 0, 1), "0001-01-01 00:00:00.000000001"},
           ParamCase{Make(9999, 12, 31, 23, 59, 59, 999'999'999), "9999-12-31 23:59:59.999999999"},
           ParamCase{Make(987, 6, 7, 8, 9, 0, 10), "0987-06-07 08:09:00.00000001"},
       }) {
    // Starting from a filled buffer shows that the text is appended and what was there is kept.
    std::string out = "prefix|";
    ASSERT_TRUE(AppendDateTimeParam(out, c.value).has_value()) << c.text;
    EXPECT_EQ(out, "prefix|" + std::string(c.text));
  }
}

// The year must be refused before any character is written, or a failed parameter would leave half
// a date in the caller's buffer.
TEST(AppendDateTimeParamTest, YearOutsideTheRangeFailsAndAppendsNothing) {
  for (const auto& [year, error] : std::vector<std::pair<int32_t, std::string_view>>{
           {10000, "year is not in the range [1, 9999]: 10000"},
           {0, "year is not in the range [1, 9999]: 0"},
           {-1, "year is not in the range [1, 9999]: -1"}}) {
    std::string out = "prefix|";
    Result<void> appended = AppendDateTimeParam(out, Make(year, 1, 1, 12));
    ASSERT_FALSE(appended.has_value()) << year;
    EXPECT_EQ(appended.error().text(), error);
    EXPECT_EQ(out, "prefix|");
  }
}

struct BinaryCase {
  std::vector<uint8_t> payload;
  DateTime expected;
};

// The year is two bytes, low byte first (E8 07 is 2024), and the fraction is four bytes of
// microseconds: 20 A1 07 00 is 500,000, or 500'000'000 ns. Zeros roll back month first and then
// day, so 2024-00-00 becomes December 2023 and then November 30. A single microsecond is enough to
// stop an otherwise zero payload from being the zero date, which then rolls back into year -1.
TEST(DecodeBinaryDateTimeTest, ReadsEachLengthAndRollsOverZeroMonthsAndDays) {
  const std::vector<BinaryCase> cases = {
      {{}, DateTime{}},
      {{0, 0, 0, 0}, DateTime{}},
      {{0, 0, 0, 0, 0, 0, 0}, DateTime{}},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, DateTime{}},
      {{0xE8, 0x07, 3, 5}, Make(2024, 3, 5)},
      {{0xE8, 0x07, 3, 5, 10, 20, 30}, Make(2024, 3, 5, 10, 20, 30)},
      {{0xE8, 0x07, 3, 5, 10, 20, 30, 0x20, 0xA1, 0x07, 0x00},
       Make(2024, 3, 5, 10, 20, 30, 500'000'000)},
      {{0x0F, 0x27, 12, 31, 23, 59, 59, 0x3F, 0x42, 0x0F, 0x00},
       Make(9999, 12, 31, 23, 59, 59, 999'999'000)},
      // Month 0 is December of the year before; day 0 the last day of the month before.
      {{0xE8, 0x07, 0, 15}, Make(2023, 12, 15)},
      {{0xE8, 0x07, 3, 0}, Make(2024, 2, 29)},
      {{0xE7, 0x07, 3, 0, 8, 0, 0}, Make(2023, 2, 28, 8)},
      {{0xE8, 0x07, 1, 0}, Make(2023, 12, 31)},
      {{0xE8, 0x07, 0, 0}, Make(2023, 11, 30)},
      {{0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}, Make(-1, 11, 30, 0, 0, 0, 1000)},
  };
  for (const BinaryCase& c : cases) {
    Result<DateTime> decoded = DecodeBinaryDateTime(c.payload);
    ASSERT_TRUE(decoded.has_value()) << c.payload.size();
    EXPECT_EQ(*decoded, c.expected);
  }
}

// The accepted lengths are 0, 4, 7 and 11, and this list holds their neighbours. Filling with 1
// keeps the field values plausible, so the length is what causes the refusal.
TEST(DecodeBinaryDateTimeTest, OtherLengthsAreMalformed) {
  for (size_t length : {1, 2, 3, 5, 6, 8, 10, 12}) {
    const std::vector<uint8_t> payload(length, 1);
    Result<DateTime> decoded = DecodeBinaryDateTime(payload);
    ASSERT_FALSE(decoded.has_value()) << length;
    EXPECT_EQ(decoded.error().text(), "malformed packet");
  }
}

struct TextCase {
  std::string_view text;
  DateTime expected;
};

// Fraction digits count from the left: .5 is 500'000'000 ns and .000001 is 1'000 ns. Zero months
// and days roll back as in the binary form, and 2024 being a leap year makes 2024-03-00 the 29th
// of February.
TEST(ParseDateTimeTextTest, ReadsTheThreeFormsAndTheZeroDate) {
  for (const TextCase& c : {
           TextCase{"", DateTime{}},
           TextCase{"0000-00-00", DateTime{}},
           TextCase{"0000-00-00 00:00:00", DateTime{}},
           TextCase{"0000-00-00 00:00:00.000", DateTime{}},
           TextCase{"0000-00-00 00:00:00.000000", DateTime{}},
           TextCase{"2024-03-05", Make(2024, 3, 5)},
           TextCase{"2024-03-05 10:20:30", Make(2024, 3, 5, 10, 20, 30)},
           TextCase{"2024-03-05 10:20:30.5", Make(2024, 3, 5, 10, 20, 30, 500'000'000)},
           TextCase{"2024-03-05 10:20:30.000001", Make(2024, 3, 5, 10, 20, 30, 1'000)},
           TextCase{"2024-03-05 10:20:30.123456", Make(2024, 3, 5, 10, 20, 30, 123'456'000)},
           TextCase{"2024-00-10", Make(2023, 12, 10)},
           TextCase{"2024-03-00 12:00:00", Make(2024, 2, 29, 12)},
           TextCase{"2024-01-00 00:00:00.250", Make(2023, 12, 31, 0, 0, 0, 250'000'000)},
       }) {
    Result<DateTime> parsed = ParseDateTimeText(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().text();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

// Fields have a fixed width and fixed separators. A dot needs one to six digits after it, and
// seven are refused even when the whole date is zero.
TEST(ParseDateTimeTextTest, RejectsOtherTexts) {
  for (std::string_view text : {
           "2024-3-5",
           "2024/03/05",
           "2024-03-05T10:20:30",
           "2024-03-05 10:20",
           "2024-03-05 10:20:30.",
           "2024-03-05 10:20:30.1234567",
           "2024-03-05 10:20:30,5",
           "abcd-ef-gh",
           "2024-03-05 1a:20:30",
           "0000-00-00 00:00:00.0000000",
           " 2024-03-05",
       }) {
    Result<DateTime> parsed = ParseDateTimeText(text);
    EXPECT_FALSE(parsed.has_value()) << text;
  }
  // The message quotes the text it was given.
  EXPECT_EQ(ParseDateTimeText("2024-3-5").error().text(), "invalid time string: 2024-3-5");
}

// The zone is a value for TZ, either the name of a zone in the database or a POSIX rule.
struct Rfc3339Case {
  const char* zone;
  DateTime value;
  std::string_view text;
};

// Names the zone and the expected text in a failure, where GoogleTest would otherwise dump the
// bytes of the struct.
void PrintTo(const Rfc3339Case& c, std::ostream* os) { *os << c.zone << ' ' << c.text; }

class DateTimeToRfc3339Test : public ::testing::TestWithParam<Rfc3339Case> {};

TEST_P(DateTimeToRfc3339Test, ShowsTheLocalOffsetAtThatTime) {
#ifdef _WIN32
  // A zone that ParsePosixZone cannot read is skipped here; the cases written as POSIX rules still
  // run.
  if (!platform::ParsePosixZone(GetParam().zone)) {
    GTEST_SKIP() << "Windows has no zone database for " << GetParam().zone;
  }
#endif
  // This has to be alive before the conversion below and until it is done, since the offset comes
  // from the process's zone.
  ScopedTimeZone zone(GetParam().zone);
  EXPECT_EQ(DateTimeToRfc3339(GetParam().value), GetParam().text);
}

// POSIX offsets count westwards, so CET-1 is +01:00 and NST3:30 is -03:30. A zero offset is
// written as Z. The default DateTime gives Z even in Berlin, while noon on the same first day of
// year 1 takes the zone's offset.
INSTANTIATE_TEST_SUITE_P(
    Zones, DateTimeToRfc3339Test,
    ::testing::Values(
        Rfc3339Case{"UTC", Make(2024, 3, 5, 10, 20, 30), "2024-03-05T10:20:30Z"},
        Rfc3339Case{"UTC", Make(2024, 3, 5, 10, 20, 30, 500'000'000), "2024-03-05T10:20:30.5Z"},
        Rfc3339Case{"UTC", Make(2024, 3, 5, 0, 0, 0, 1), "2024-03-05T00:00:00.000000001Z"},
        Rfc3339Case{"UTC", DateTime{}, "0001-01-01T00:00:00Z"},
        Rfc3339Case{"Europe/Berlin", DateTime{}, "0001-01-01T00:00:00Z"},
        // Winter and summer time.
        Rfc3339Case{"Europe/Berlin", Make(2024, 1, 15, 12), "2024-01-15T12:00:00+01:00"},
        Rfc3339Case{"Europe/Berlin", Make(2024, 7, 15, 12, 0, 0, 120'000'000),
                    "2024-07-15T12:00:00.12+02:00"},
        Rfc3339Case{"Asia/Kolkata", Make(2024, 3, 5, 10, 20, 30), "2024-03-05T10:20:30+05:30"},
        Rfc3339Case{"America/St_Johns", Make(2024, 1, 15, 12), "2024-01-15T12:00:00-03:30"},
        // The same zones as POSIX TZ values, which Windows reads too.
        Rfc3339Case{"CET-1CEST,M3.5.0,M10.5.0/3", Make(2024, 1, 15, 12),
                    "2024-01-15T12:00:00+01:00"},
        Rfc3339Case{"CET-1CEST,M3.5.0,M10.5.0/3", Make(2024, 7, 15, 12, 0, 0, 120'000'000),
                    "2024-07-15T12:00:00.12+02:00"},
        Rfc3339Case{"IST-5:30", Make(2024, 3, 5, 10, 20, 30), "2024-03-05T10:20:30+05:30"},
        Rfc3339Case{"NST3:30NDT,M3.2.0,M11.1.0", Make(2024, 1, 15, 12),
                    "2024-01-15T12:00:00-03:30"},
        // Far from 1970, where Windows' own conversion stops.
        Rfc3339Case{"CET-1CEST,M3.5.0,M10.5.0/3", Make(1, 1, 1, 12), "0001-01-01T12:00:00+01:00"},
        Rfc3339Case{"CET-1CEST,M3.5.0,M10.5.0/3", Make(9999, 7, 1, 12),
                    "9999-07-01T12:00:00+02:00"}),
    [](const ::testing::TestParamInfo<Rfc3339Case>& info) {
      // Test names may hold only letters, digits and underscores, which rules out the zone
      // strings, so the index is used.
      return "Case" + std::to_string(info.index);
    });

}  // namespace
}  // namespace client_robot::mysql
