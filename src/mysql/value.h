#pragma once
// Values exchanged with the server: signed 64-bit integers, text, date-times and null.

#include <charconv>
#include <cstdint>
#include <optional>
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

// A whole number, as a text statement gives it (as text) or a prepared one (as an
// integer); none for NULL or anything else.
inline std::optional<int64_t> WholeNumber(const Cell& cell) {
  if (const auto* number = std::get_if<int64_t>(&cell)) return *number;
  if (const auto* text = std::get_if<std::string_view>(&cell)) {
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (error == std::errc() && end == text->data() + text->size()) return value;
  }
  return std::nullopt;
}

}  // namespace client_robot::mysql
