#pragma once
// The network and address a dial is given, taken apart the same way by both socket
// layers, POSIX and Winsock.

#include <expected>
#include <string>
#include <string_view>

namespace client_robot::platform {

enum class IpFamily { kAny, kV4, kV6 };

struct DialTarget {
  std::string net;  // the network, "tcp" when none was given
  IpFamily family = IpFamily::kAny;
  std::string host;  // without the brackets of an IPv6 address
  std::string port;
};

// The host of "host:port" or "[v6]:port", without the brackets; of an address without
// a port, the whole address.
std::string_view DialHost(std::string_view address);

// The target of a dial over `network` ("tcp", "tcp4", "tcp6" or empty for "tcp") to
// `address`, or the dial's error text: "dial udp: unknown network udp",
// "dial tcp: address db: missing port in address".
std::expected<DialTarget, std::string> ParseDialTarget(std::string_view network,
                                                       std::string_view address);

}  // namespace client_robot::platform
