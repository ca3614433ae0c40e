// A dial's network and address taken apart, and the dial's texts for those it refuses.
#include "platform/dial_target.h"

#include <gtest/gtest.h>

namespace client_robot::platform {
namespace {

TEST(DialTargetTest, HostDropsThePortAndTheBrackets) {
  // Only the port after the last colon goes; in "[::1]:3306" the brackets keep the colons of the
  // IPv6 address apart from it. A text without a port comes back whole.
  EXPECT_EQ(DialHost("127.0.0.1:33066"), "127.0.0.1");
  EXPECT_EQ(DialHost("db.example:3306"), "db.example");
  EXPECT_EQ(DialHost("[::1]:3306"), "::1");
  EXPECT_EQ(DialHost("localhost"), "localhost");
}

TEST(DialTargetTest, NetworkGivesTheFamilyAndAddressTheHostAndPort) {
  struct Case {
    std::string_view network, address;
    std::string net;
    IpFamily family;
    std::string host, port;
  } cases[] = {
      {"", "127.0.0.1:33066", "tcp", IpFamily::kAny, "127.0.0.1", "33066"},
      {"tcp4", "db.example:3306", "tcp4", IpFamily::kV4, "db.example", "3306"},
      {"tcp6", "[::1]:3306", "tcp6", IpFamily::kV6, "::1", "3306"},
      {"tcp", ":3306", "tcp", IpFamily::kAny, "", "3306"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    auto target = ParseDialTarget(c.network, c.address);
    ASSERT_TRUE(target.has_value()) << target.error();
    EXPECT_EQ(target->net, c.net);
    EXPECT_EQ(target->family, c.family);
    EXPECT_EQ(target->host, c.host);
    EXPECT_EQ(target->port, c.port);
  }
}

TEST(DialTargetTest, UnknownNetworkAndMissingPortAreTheDialsErrors) {
  // The network is named as given, while an empty one appears as "tcp". "db" has no port and is
  // refused here, although DialHost() accepts such a text.
  EXPECT_EQ(ParseDialTarget("udp", "h:1").error(), "dial udp: unknown network udp");
  EXPECT_EQ(ParseDialTarget("", "db").error(), "dial tcp: address db: missing port in address");
}

}  // namespace
}  // namespace client_robot::platform
