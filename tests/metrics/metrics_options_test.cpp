// The values of -metrics and -progress.
#include "metrics/metrics_options.h"

#include <gtest/gtest.h>

namespace client_robot::metrics {
namespace {

// An empty host means loopback, so ":9464" becomes 127.0.0.1. The brackets of an IPv6 address are
// not part of the stored host; FormatMetricsAddress puts them back, which keeps the port's colon
// distinct from those of the address. Ports 1 and 65535 are the ends of the accepted range.
TEST(MetricsOptionsTest, AddressesTakeAnOptionalHostAndAPort) {
  struct Case {
    std::string_view value;
    std::string host;
    uint16_t port;
    std::string shown;
  } cases[] = {
      {":9464", "127.0.0.1", 9464, "127.0.0.1:9464"},
      {"127.0.0.1:1", "127.0.0.1", 1, "127.0.0.1:1"},
      {"0.0.0.0:65535", "0.0.0.0", 65535, "0.0.0.0:65535"},
      {"localhost:9464", "localhost", 9464, "localhost:9464"},
      {"[::1]:9464", "::1", 9464, "[::1]:9464"},
      {"[::]:80", "::", 80, "[::]:80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto address = ParseMetricsAddress(c.value);
    // Stops here on a refusal, as the lines below dereference the address.
    ASSERT_TRUE(address.has_value()) << address.error();
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
    EXPECT_EQ(FormatMetricsAddress(*address), c.shown);
  }
}

// Each kind of mistake has its own message. Text without a colon gets the general form, and an
// empty, zero, signed, too large or non-numeric port gets the range. "::1:9464" is refused because
// its colons leave the split between host and port unclear without brackets. Brackets that are
// empty or not closed share one message, while "[db]" is well bracketed but holds no address.
TEST(MetricsOptionsTest, BadAddressesAreRefusedSayingWhy) {
  struct Case {
    std::string_view value, error;
  } cases[] = {
      {"9464",
       "want [host]:port, for example :9464 or "
       "127.0.0.1:9464"},
      {"",
       "want [host]:port, for example :9464 or "
       "127.0.0.1:9464"},
      {":", "the port must be a number from 1 to 65535"},
      {":0", "the port must be a number from 1 to 65535"},
      {":65536", "the port must be a number from 1 to 65535"},
      {":-1", "the port must be a number from 1 to 65535"},
      {":94x", "the port must be a number from 1 to 65535"},
      {"::1:9464",
       "an IPv6 address goes between [ "
       "and ], for example [::1]:9464"},
      {"[::1:9464",
       "an IPv6 address goes between "
       "[ and ]"},
      {"[]:9464",
       "an IPv6 address goes between [ "
       "and ]"},
      {"[db]:9464",
       "not an IPv6 address between [ "
       "and ]"},
      {"a b:9464",
       "the host must be an IP address "
       "or a host name"},
      {"h\n:1",
       "the host must be an IP address or "
       "a host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto address = ParseMetricsAddress(c.value);
    ASSERT_FALSE(address.has_value());
    EXPECT_EQ(address.error(), c.error);
  }
}

// Both ends of the range, 0.1 and 86400, are accepted, and so is a point with no digits after it,
// as in "1.".
TEST(MetricsOptionsTest, ProgressTakesDecimalSeconds) {
  using std::chrono::milliseconds;
  struct Case {
    std::string_view value;
    std::chrono::nanoseconds interval;
  } cases[] = {
      {"10", std::chrono::seconds(10)},  {"0.5", milliseconds(500)},
      {"2.25", milliseconds(2250)},      {"0.1", milliseconds(100)},
      {"86400", std::chrono::hours(24)}, {"1.", std::chrono::seconds(1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto interval = ParseProgressInterval(c.value);
    ASSERT_TRUE(interval.has_value()) << interval.error();
    // The comparison is exact in nanoseconds: "2.25" must give 2250000000, with no rounding error
    // left over.
    EXPECT_EQ(*interval, c.interval);
  }
}

// Form is told apart from range. Exponents, signs, spaces, "inf" and "nan" are refused as not
// decimal, though common number parsers take many of them. The long row of nines is well formed
// and so must get the range message, although that many seconds would overflow a 64-bit count of
// nanoseconds.
TEST(MetricsOptionsTest, BadProgressIntervalsAreRefusedSayingWhy) {
  constexpr std::string_view kNumber = "want seconds as a decimal number, for example 10 or 0.5";
  constexpr std::string_view kRange = "the interval must be 0.1 to 86400 seconds";
  struct Case {
    std::string_view value, why;
  } cases[] = {
      {"", kNumber},     {"abc", kNumber},
      {"10s", kNumber},  {"-1", kNumber},
      {"+1", kNumber},   {"1e3", kNumber},
      {"inf", kNumber},  {"nan", kNumber},
      {" 1", kNumber},   {"1,5", kNumber},
      {"0", kRange},     {"0.09", kRange},
      {"86401", kRange}, {"99999999999999999999999999999999999999", kRange},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const auto interval = ParseProgressInterval(c.value);
    // An accepted value must stop the test here, since there would be no error to read below.
    ASSERT_FALSE(interval.has_value());
    EXPECT_EQ(interval.error(), c.why);
  }
}

}  // namespace
}  // namespace client_robot::metrics
