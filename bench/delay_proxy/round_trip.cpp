/*
 * Turns text such as "20ms" into nanoseconds by splitting off the unit, parsing the rest as a
 * number and scaling it.
 */
#include "round_trip.h"

#include <charconv>
#include <cmath>

namespace client_robot::delay_proxy {

std::optional<std::chrono::nanoseconds> ParseRoundTrip(std::string_view text) {
  double nanoseconds_per_unit = 0;
  std::string_view number;
  // "s" must come last, since "us" and "ms" end with it too. For "20ms" the number is "20" and the
  // scale 1e6, giving 20,000,000 ns.
  for (const auto& [unit, scale] :
       {std::pair{std::string_view("us"), 1e3}, std::pair{std::string_view("ms"), 1e6},
        std::pair{std::string_view("s"), 1e9}}) {
    if (text.size() > unit.size() && text.ends_with(unit)) {
      number = text.substr(0, text.size() - unit.size());
      nanoseconds_per_unit = scale;
      break;
    }
  }
  if (nanoseconds_per_unit == 0 || number.empty() || number.front() == '-' ||
      number.front() == '+') {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // The number must use up all the text before the unit; from_chars also accepts "inf" and "nan",
  // which isfinite rejects.
  if (error != std::errc() || end != number.data() + number.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  const double nanoseconds = value * nanoseconds_per_unit;
  if (nanoseconds > 60e9) return std::nullopt;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::llround(nanoseconds)));
}

}  // namespace client_robot::delay_proxy
