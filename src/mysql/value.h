#pragma once
// Values exchanged with the server: signed 64-bit integers, text, date-times and null.

#include <cstdint>
#include <string_view>
#include <variant>

#include "common/date_time.h"

namespace client_robot::mysql {

using client_robot::DateTime;

struct Null {
  friend bool operator==(Null, Null) = default;
};

// A statement parameter. Text is borrowed: it must outlive the statement's execution.
using Param = std::variant<Null, int64_t, std::string_view, DateTime>;

// A value of a result row. Text views stay valid until the row set moves to its next row.
using Cell = std::variant<Null, int64_t, std::string_view, DateTime>;

}  // namespace client_robot::mysql
