#pragma once
// The machine's local time zone.

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

namespace client_robot::platform {

// Calendar fields of `t` in the local zone.
std::tm ToLocalTime(std::time_t t);

// The instant that local calendar fields name (mktime rules: out-of-range fields
// roll over, tm_isdst < 0 lets the zone decide). Empty when the fields name none.
std::optional<std::time_t> FromLocalTime(std::tm fields);

// Offset of the local zone from UTC at `t`, in seconds east of UTC.
long LocalUtcOffsetSeconds(std::time_t t);

// Directory of the compiled time-zone database ("Europe/Berlin" is a file under it);
// empty when the system has none (Windows, unless ZONEINFO names one).
std::optional<std::filesystem::path> ZoneDatabaseDirectory();

// "YYYY/MM/DD hh:mm:ss" of local calendar fields: the stamp that log lines, trace
// entries and client error lines begin with.
inline void AppendLocalStamp(std::string& out, const std::tm& local) {
  fmt::format_to(std::back_inserter(out), "{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}",
                 local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                 local.tm_sec);
}

}  // namespace client_robot::platform
