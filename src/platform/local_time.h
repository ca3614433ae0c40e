#pragma once
// The machine's local time zone.

#include <chrono>
#include <ctime>
#include <optional>

namespace client_robot::platform {

// Calendar fields of `t` in the local zone.
std::tm ToLocalTime(std::time_t t);

// The instant that local calendar fields name (mktime rules: out-of-range fields
// roll over, tm_isdst < 0 lets the zone decide). Empty when the fields name none.
std::optional<std::time_t> FromLocalTime(std::tm fields);

// Offset of the local zone from UTC at `t`, in seconds east of UTC.
long LocalUtcOffsetSeconds(std::time_t t);

}  // namespace client_robot::platform
