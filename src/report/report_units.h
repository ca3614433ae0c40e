#pragma once
// The units the reports give figures in: durations in seconds, and in the JSON documents a
// figure the run does not have as null, a moment as UTC text.

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace client_robot::report {

inline double InSeconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration<double>(duration).count();
}

// A duration in seconds, or null for none.
inline nlohmann::ordered_json SecondsOrNull(std::optional<std::chrono::nanoseconds> duration) {
  return duration ? nlohmann::ordered_json(InSeconds(*duration)) : nlohmann::ordered_json(nullptr);
}

// "2024-03-05T09:07:02.120Z": a moment in UTC to the millisecond, as the documents write it.
inline std::string UtcTime(std::chrono::system_clock::time_point time) {
  const auto milliseconds = std::chrono::floor<std::chrono::milliseconds>(time);
  const auto days = std::chrono::floor<std::chrono::days>(milliseconds);
  const std::chrono::year_month_day date(days);
  const std::chrono::hh_mm_ss clock(milliseconds - days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     clock.hours().count(), clock.minutes().count(), clock.seconds().count(),
                     clock.subseconds().count());
}

}  // namespace client_robot::report
