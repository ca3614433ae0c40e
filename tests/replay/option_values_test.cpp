#include "replay/option_values.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace client_robot::replay {
namespace {

using namespace std::chrono_literals;

TEST(ParseElementTest, SplitsAtTheFirstSlashAndRefusesEmptyParts) {
  struct Case {
    std::string text;
    bool ok;
    Element element;
  };
  // Only the first slash separates, so "AMF/rack/3" gives "AMF" and "rack/3". What follows it is
  // kept as it stands, quotes and spaces included.
  const Case cases[] = {
      {"SMF/SZ_01", true, {"SMF", "SZ_01"}},
      {"AMF/rack/3", true, {"AMF", "rack/3"}},
      {"x/'; DROP TABLE alarm; --", true, {"x", "'; DROP TABLE alarm; --"}},
      {"SMF", false, {}},
      {"", false, {}},
      {"/SZ_01", false, {}},
      {"SMF/", false, {}},
      {"/", false, {}},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseElement(c.text);
    // Has to be an ASSERT: a mismatch ends the test before the result is dereferenced below.
    ASSERT_EQ(parsed.has_value(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(*parsed, c.element) << c.text;
    }
  }
}

TEST(ParseWholeNumberTest, AcceptsOnlyDecimalsInsideTheRange) {
  struct Case {
    std::string text;
    int64_t value;  // -1: refused
  };
  const Case cases[] = {
      {"1", 1},    {"256", 256}, {"0", -1}, {"257", -1}, {"-3", -1},   {"+3", -1},
      {"3.0", -1}, {"3x", -1},   {"", -1},  {" 3", -1},  {"0x10", -1}, {"99999999999999999999", -1},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseWholeNumber(c.text, 1, 256);
    if (c.value < 0) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, c.value);
    }
  }
  EXPECT_EQ(ParseWholeNumber("0", 1, 9).error(), "out of range 1 to 9");
  EXPECT_EQ(ParseWholeNumber("x", 1, 9).error(), "not a whole number");
}

TEST(ParseRateTest, AcceptsPositiveFiniteDecimals) {
  struct Case {
    std::string text;
    double value;  // 0: refused
  };
  // "1e999" is well formed but exceeds the largest double, so it is refused like "inf". An
  // exponent or a missing leading digit is fine, a plus sign or hexadecimal is not.
  const Case cases[] = {
      {"0.5", 0.5}, {"2500", 2500}, {"1e3", 1000}, {".25", 0.25}, {"0", 0},
      {"-1", 0},    {"inf", 0},     {"nan", 0},    {"1e999", 0},  {"", 0},
      {"5/s", 0},   {"0x10", 0},    {"+2", 0},     {"0.0", 0},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseRate(c.text);
    if (c.value == 0) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_DOUBLE_EQ(*parsed, c.value) << c.text;
    }
  }
}

TEST(ParseDurationTest, ReadsUnitsLikeGoDurations) {
  struct Case {
    std::string text;
    std::chrono::nanoseconds value;  // 0: refused
  };
  const Case cases[] = {
      {"500ms", 500ms},
      {"90s", 90s},
      {"10m", 10min},
      {"1h30m", 90min},
      {"1.5h", 90min},
      {"2h45m30.5s", 2h + 45min + 30500ms},
      {"100us", 100us},
      {"100\xC2\xB5s", 100us},
      {"7ns", 7ns},
      {".5s", 500ms},
      {"90", 0ns},  // no unit
      {"", 0ns},
      {"0s", 0ns},  // not positive
      {"-5s", 0ns},
      {"5 s", 0ns},
      {"5sec", 0ns},
      {"5d", 0ns},
      {"s", 0ns},
      {".s", 0ns},
      {"1h30", 0ns},         // the last number has no unit
      {"9999999999h", 0ns},  // beyond 292 years
  };
  for (const Case& c : cases) {
    const auto parsed = ParseDuration(c.text);
    if (c.value == 0ns) {
      EXPECT_FALSE(parsed) << c.text;
    } else {
      ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
      EXPECT_EQ(*parsed, c.value) << c.text;
    }
  }
  EXPECT_EQ(ParseDuration("90").error(), "missing unit in duration");
}

TEST(ParseSwitchTest, TakesTheUsualWords) {
  for (const char* on : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_EQ(ParseSwitch(on), true);
  for (const char* off : {"0", "f", "F", "false", "FALSE", "False"}) {
    EXPECT_EQ(ParseSwitch(off), false);
  }
  // Case matters: all lower, all upper or a leading capital is taken, while a mixture such as
  // "tRuE" is not.
  for (const char* bad : {"", "yes", "on", "2", "tRuE"}) EXPECT_FALSE(ParseSwitch(bad)) << bad;
}

}  // namespace
}  // namespace client_robot::replay
