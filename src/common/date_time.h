#pragma once
// A calendar date and time of day, as the alarm record and the database layer both hold it.

#include <cstdint>

namespace client_robot {

// A calendar date and time of day as shown by a clock in the machine's local time
// zone (the zone of the connection settings). All fields zero is the zero
// date-time: no date-time is set.
struct DateTime {
  int32_t year = 0;
  uint8_t month = 0;
  uint8_t day = 0;
  uint8_t hour = 0;
  uint8_t minute = 0;
  uint8_t second = 0;
  uint32_t nanosecond = 0;

  bool IsZero() const {
    return year == 0 && month == 0 && day == 0 && hour == 0 && minute == 0 && second == 0 &&
           nanosecond == 0;
  }
  friend bool operator==(const DateTime&, const DateTime&) = default;
};

}  // namespace client_robot
