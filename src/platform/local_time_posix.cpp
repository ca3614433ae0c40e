/*
 * Converts between instants and local calendar fields through the C library's own zone handling,
 * and names the directory of the zone database.
 */
#include <time.h>

#include "platform/local_time.h"

namespace client_robot::platform {

std::tm ToLocalTime(std::time_t t) {
  std::tm fields{};
  localtime_r(&t, &fields);
  return fields;
}

std::optional<std::time_t> FromLocalTime(std::tm fields) {
  // mktime normalises its argument in place, here the by-value copy: tm_year 124 with tm_mon 12
  // becomes January 2025.
  std::time_t t = mktime(&fields);
  if (t == static_cast<std::time_t>(-1) &&
      !(fields.tm_year == 69 && fields.tm_mon == 11 && fields.tm_mday == 31 &&
        fields.tm_hour == 23 && fields.tm_min == 59 && fields.tm_sec == 59)) {
    return std::nullopt;
  }
  return t;
}

long LocalUtcOffsetSeconds(std::time_t t) { return ToLocalTime(t).tm_gmtoff; }

std::optional<std::filesystem::path> ZoneDatabaseDirectory() {
  return std::filesystem::path("/usr/share/zoneinfo");
}

}  // namespace client_robot::platform
