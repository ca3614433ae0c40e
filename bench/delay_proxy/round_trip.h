#pragma once
// The round trip the delay proxy is asked for, as written on its command line and in
// scripts/delay-proxy.sh: a number with the unit us, ms or s ("20ms", "0.5ms", "1s").

#include <chrono>
#include <optional>
#include <string_view>

namespace client_robot::delay_proxy {

// The round trip, or nothing when the text is not a non-negative number with a unit or
// exceeds 60 s.
std::optional<std::chrono::nanoseconds> ParseRoundTrip(std::string_view text);

}  // namespace client_robot::delay_proxy
