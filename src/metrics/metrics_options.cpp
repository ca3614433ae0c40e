/*
 * Turns the text of command-line options into checked values, or into a short reason for refusing
 * them. Each parser must use up its whole input, so trailing characters are an error and not
 * ignored. ParseMetricsAddress strips the brackets of an IPv6 host and FormatMetricsAddress puts
 * them back, deciding by the colon in the host.
 */
#include "metrics/metrics_options.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

namespace client_robot::metrics {
namespace {

constexpr std::string_view kDefaultHost = "127.0.0.1";

std::unexpected<std::string> Refused(std::string_view why) {
  return std::unexpected(std::string(why));
}

bool IsNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Hex digits and colons, plus the dot for forms that end in an IPv4 address. This checks
// characters only, not the structure of the address.
bool IsIpv6Character(char c) {
  return (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || (c >= '0' && c <= '9') || c == ':' ||
         c == '.';
}

}  // namespace

std::string FormatMetricsAddress(const MetricsAddress& address) {
  if (address.host.find(':') != std::string::npos) {
    return fmt::format("[{}]:{}", address.host, address.port);
  }
  return fmt::format("{}:{}", address.host, address.port);
}

std::expected<MetricsAddress, std::string> ParseMetricsAddress(std::string_view value) {
  // The last colon splits, which leaves an IPv6 address's own colons in the host: [::1]:9464 gives
  // [::1] and 9464. A bare ::1 gives the host ":" and is refused below.
  const size_t colon = value.rfind(':');
  if (colon == std::string_view::npos) {
    return Refused("want [host]:port, for example :9464 or 127.0.0.1:9464");
  }
  std::string_view host = value.substr(0, colon);
  const std::string_view port_text = value.substr(colon + 1);

  MetricsAddress address;
  if (host.starts_with('[')) {
    // The size check refuses empty brackets.
    if (!host.ends_with(']') || host.size() < 3) {
      return Refused("an IPv6 address goes between [ and ]");
    }
    host = host.substr(1, host.size() - 2);
    for (const char c : host) {
      if (!IsIpv6Character(c)) {
        return Refused("not an IPv6 address between [ and ]");
      }
    }
    if (host.find(':') == std::string_view::npos) {
      return Refused("not an IPv6 address between [ and ]");
    }
  } else if (host.find(':') != std::string_view::npos) {
    return Refused("an IPv6 address goes between [ and ], for example [::1]:9464");
  } else {
    for (const char c : host) {
      if (!IsNameCharacter(c)) {
        return Refused("the host must be an IP address or a host name");
      }
    }
  }
  address.host = host.empty() ? std::string(kDefaultHost) : std::string(host);

  // Wider than the uint16_t it ends in, so that 70000 is seen and refused; narrowed first, it
  // would become 4464.
  unsigned port = 0;
  const auto [end, error] =
      std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  if (port_text.empty() || error != std::errc() || end != port_text.data() + port_text.size() ||
      port < 1 || port > 65535) {
    return Refused("the port must be a number from 1 to 65535");
  }
  address.port = static_cast<uint16_t>(port);
  return address;
}

std::expected<std::chrono::nanoseconds, std::string> ParseProgressInterval(std::string_view value) {
  double seconds = 0;
  // Fixed notation only: digits with at most one point; no sign, exponent, inf or nan.
  const auto [end, error] =
      std::from_chars(value.data(), value.data() + value.size(), seconds, std::chars_format::fixed);
  // std::from_chars accepts a minus sign, inf and nan by itself, hence the extra tests. The end
  // test catches 10s, and also 1e3, where fixed notation stops at the e.
  if (value.empty() || value.front() == '-' || error != std::errc() ||
      end != value.data() + value.size() || !std::isfinite(seconds)) {
    return Refused("want seconds as a decimal number, for example 10 or 0.5");
  }
  const std::chrono::duration<double> interval(seconds);
  // Checked before the conversion below, because a huge double does not fit the integer
  // nanoseconds.
  if (interval < kShortestProgressInterval || interval > kLongestProgressInterval) {
    return Refused("the interval must be 0.1 to 86400 seconds");
  }
  return std::chrono::round<std::chrono::nanoseconds>(interval);
}

std::expected<ProgressFormat, std::string> ParseProgressFormat(std::string_view value) {
  if (value == "text") return ProgressFormat::kText;
  if (value == "json") return ProgressFormat::kJson;
  return Refused("want text or json");
}

}  // namespace client_robot::metrics
