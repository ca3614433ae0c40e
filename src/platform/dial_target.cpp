/*
 * Splits a dial address at its last colon into host and port and maps the network name to an
 * address family. ParseDialTarget takes the host from DialHost, so both strip brackets alike.
 */
#include "platform/dial_target.h"

namespace client_robot::platform {

std::string_view DialHost(std::string_view address) {
  // The last colon, because an IPv6 host has its own: "[::1]:3306" is cut to "[::1]" and then to
  // "::1".
  std::string_view host = address.substr(0, address.rfind(':'));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

std::expected<DialTarget, std::string> ParseDialTarget(std::string_view network,
                                                       std::string_view address) {
  DialTarget target;
  target.net = network.empty() ? "tcp" : network;
  if (target.net == "tcp4") {
    target.family = IpFamily::kV4;
  } else if (target.net == "tcp6") {
    target.family = IpFamily::kV6;
  } else if (target.net != "tcp") {
    return std::unexpected("dial " + target.net + ": unknown network " + target.net);
  }
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return std::unexpected("dial " + target.net + ": address " + std::string(address) +
                           ": missing port in address");
  }
  target.host = DialHost(address);
  // The port is not checked here: "db:" passes with an empty one.
  target.port = address.substr(colon + 1);
  return target;
}

}  // namespace client_robot::platform
