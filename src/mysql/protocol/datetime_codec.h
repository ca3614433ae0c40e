#pragma once
// Date-time values on the wire: the text sent for a date-time parameter, the binary
// and text forms of DATE, DATETIME and TIMESTAMP values received, and the RFC 3339
// text of a date-time read into a text field. Date-times are local wall-clock fields;
// nothing here converts between zones.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "mysql/error.h"
#include "mysql/value.h"

namespace client_robot::mysql {

// Appends "0000-00-00" for the zero date-time, else YYYY-MM-DD, then " hh:mm:ss" unless
// the time of day is midnight with no fraction, then "." and the nanoseconds (nine
// digits, trailing zeros removed) when there is a fraction. A year outside 1 to 9999
// fails and appends nothing. Allocates nothing but what `out` needs to grow.
Result<void> AppendDateTimeParam(std::string& out, const DateTime& value);

// A binary-protocol DATE, DATETIME or TIMESTAMP value after its length byte: 0, 4, 7
// or 11 bytes. No bytes, or all fields zero, is the zero date-time; a month or day of
// 0 rolls over to the end of the period before it.
Result<DateTime> DecodeBinaryDateTime(std::span<const uint8_t> payload);

// A text-protocol DATE, DATETIME or TIMESTAMP value: "YYYY-MM-DD", "YYYY-MM-DD hh:mm:ss"
// or that with "." and one to six fraction digits. Empty text, or a leading part of
// "0000-00-00 00:00:00.000000", is the zero date-time.
Result<DateTime> ParseDateTimeText(std::string_view text);

// The date-time in RFC 3339 form with the local zone's offset at that time ("Z" for
// UTC), and a fraction only when it is not zero. The zero date-time gives
// "0001-01-01T00:00:00Z", the form of an unset instant.
std::string DateTimeToRfc3339(const DateTime& value);

}  // namespace client_robot::mysql
