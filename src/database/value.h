#pragma once
// Values exchanged with the server: signed 64-bit integers, text, date-times and null.

#include <cstdint>
#include <string_view>
#include <variant>

namespace client_robot::db {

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

struct Null {
  friend bool operator==(Null, Null) = default;
};

// A statement parameter. Text is borrowed: it must outlive the statement's execution.
using Param = std::variant<Null, int64_t, std::string_view, DateTime>;

// A value of a result row. Text views stay valid until the row set moves to its next row.
using Cell = std::variant<Null, int64_t, std::string_view, DateTime>;

}  // namespace client_robot::db
