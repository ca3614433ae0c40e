/*
 * Checks ParseRoundTrip from both sides: a number directly followed by its unit becomes an exact
 * count of nanoseconds, and anything else gives nullopt.
 */
#include "round_trip.h"

#include <gtest/gtest.h>

namespace client_robot::delay_proxy {
namespace {

using std::chrono::nanoseconds;

TEST(RoundTripTest, ANumberWithAUnit) {
  const struct {
    const char* text;
    nanoseconds expected;
  } cases[] = {
      {"20ms", std::chrono::milliseconds(20)},   {"2ms", std::chrono::milliseconds(2)},
      {"0.5ms", std::chrono::microseconds(500)}, {"250us", std::chrono::microseconds(250)},
      {"1s", std::chrono::seconds(1)},           {"0ms", nanoseconds(0)},
      {"60s", std::chrono::seconds(60)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ParseRoundTrip(c.text), c.expected) << c.text;
  }
}

TEST(RoundTripTest, AnythingElseIsRefused) {
  // 61s lies just past the accepted 60s; 1e9s, nanms and infs hold spellings that a general
  // floating-point parser would take.
  for (const char* text : {"", "20", "ms", "-1ms", "+1ms", "20 ms", "20m", "1.5.0ms", "abc", "61s",
                           "1e9s", "nanms", "infs"}) {
    EXPECT_EQ(ParseRoundTrip(text), std::nullopt) << text;
  }
}

}  // namespace
}  // namespace client_robot::delay_proxy
