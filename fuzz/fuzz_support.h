#pragma once
// Helpers shared by the fuzz targets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <variant>

#include "mysql/value.h"

namespace client_robot::fuzz {

inline std::span<const uint8_t> Bytes(const uint8_t* data, size_t size) { return {data, size}; }
inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Reads every byte a decoded view points at, so that a view past its buffer is
// reported by AddressSanitizer where it was made rather than never.
inline size_t Touch(std::string_view text) {
  size_t sum = 0;
  for (char c : text) sum += static_cast<unsigned char>(c);
  return sum;
}

inline size_t TouchCell(const mysql::Cell& cell) {
  return std::visit(
      [](const auto& v) -> size_t {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::string_view>) {
          return Touch(v);
        } else if constexpr (std::is_same_v<T, int64_t>) {
          return static_cast<size_t>(v);
        } else if constexpr (std::is_same_v<T, mysql::DateTime>) {
          return static_cast<size_t>(v.year) + v.nanosecond;
        } else {
          return 0;
        }
      },
      cell);
}

}  // namespace client_robot::fuzz
