#include <time.h>

#include "platform/local_time.h"

namespace client_robot::platform {

std::tm ToLocalTime(std::time_t t) {
  std::tm fields{};
  localtime_s(&fields, &t);
  return fields;
}

std::optional<std::time_t> FromLocalTime(std::tm fields) {
  const std::time_t t = mktime(&fields);
  if (t == static_cast<std::time_t>(-1)) return std::nullopt;
  return t;
}

long LocalUtcOffsetSeconds(std::time_t t) {
  std::tm local{};
  std::tm utc{};
  localtime_s(&local, &t);
  gmtime_s(&utc, &t);
  // Both broken-down times read as UTC: their difference is the zone's offset.
  return static_cast<long>(_mkgmtime(&local) - _mkgmtime(&utc));
}

}  // namespace client_robot::platform
