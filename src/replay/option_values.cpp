/*
 * Reads option values strictly: the whole text must fit, spaces are not trimmed, and a refusal
 * comes back as a message. The functions share no state. ParseWholeNumber and ParseRate rely on
 * std::from_chars, which ignores the locale; ParseDuration reads the digits itself and looks up
 * units in kUnits.
 */
#include "replay/option_values.h"

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace client_robot::replay {
namespace {

// std::isdigit would be undefined for a negative char, which the bytes of the micro sign can be.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

struct Unit {
  std::string_view name;
  int64_t nanoseconds;
};

// Longer names first where one begins another ("ms" before "m").
constexpr std::array<Unit, 8> kUnits = {{{"ns", 1},
                                         {"us", 1'000},
                                         {"\xC2\xB5s", 1'000},  // micro sign
                                         {"\xCE\xBCs", 1'000},  // Greek small mu
                                         {"ms", 1'000'000},
                                         {"s", 1'000'000'000},
                                         {"m", 60'000'000'000},
                                         {"h", 3'600'000'000'000}}};

}  // namespace

Parsed<Element> ParseElement(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::unexpected("not TYPE/ID: no \"/\"");
  Element element{std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
  if (element.type.empty()) return std::unexpected("the type before \"/\" is empty");
  if (element.id.empty()) return std::unexpected("the id after \"/\" is empty");
  return element;
}

Parsed<int64_t> ParseWholeNumber(std::string_view text, int64_t low, int64_t high) {
  int64_t value = 0;
  const char* end = text.data() + text.size();
  // from_chars takes a leading minus, but no plus, space or 0x prefix.
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // Overflow passes this test, so that a number too long for 64 bits is reported as out of range
  // below. "12x" stops at the x and is refused here.
  if (text.empty() || stop != end || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected("not a whole number");
  }
  if (ec == std::errc::result_out_of_range || value < low || value > high) {
    return std::unexpected("out of range " + std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

Parsed<double> ParseRate(std::string_view text) {
  double value = 0;
  const char* end = text.data() + text.size();
  // A number too large for a double, such as "1e999", sets ec and is refused too.
  const auto [stop, ec] = std::from_chars(text.data(), end, value);
  // from_chars also reads "inf" and "nan"; a sign or hexadecimal is not taken.
  if (text.empty() || stop != end || ec != std::errc() || !std::isfinite(value) || value <= 0) {
    return std::unexpected("not a positive finite number");
  }
  return value;
}

Parsed<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (text.empty()) return std::unexpected("empty duration");
  // Whole nanoseconds and the sum's fractions, in long double: exact for any whole
  // number of nanoseconds up to the 64-bit limit.
  long double total = 0;
  // Each round takes one number and its unit off the front: "1h30m" adds 3600 s, then 1800 s.
  // Units may come in any order and repeat.
  while (!text.empty()) {
    size_t at = 0;
    while (at < text.size() && IsDigit(text[at])) ++at;
    const size_t whole_end = at;
    size_t fraction_end = at;
    if (at < text.size() && text[at] == '.') {
      ++at;
      while (at < text.size() && IsDigit(text[at])) ++at;
      fraction_end = at;
    }
    // No digit was read: "s" gives 0 and 0, "." gives 0 and 1. ".5s" gives 0 and 2 and goes on.
    if (whole_end == 0 && fraction_end <= 1) return std::unexpected("not a duration");
    long double number = 0;
    // Reads the digits as if there were no point, then divides by ten for each digit after it:
    // "1.25" becomes 125, then 1.25.
    for (size_t i = 0; i < fraction_end; ++i) {
      if (i == whole_end) continue;  // the point
      number = number * 10 + (text[i] - '0');
    }
    for (size_t i = whole_end + 1; i < fraction_end; ++i) number /= 10;
    text.remove_prefix(at);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      // The first match wins, so the result depends on the order of kUnits.
      if (text.starts_with(candidate.name)) {
        unit = &candidate;
        break;
      }
    }
    if (unit == nullptr) {
      return std::unexpected(text.empty() || IsDigit(text[0]) ? "missing unit in duration"
                                                              : "unknown unit in duration");
    }
    text.remove_prefix(unit->name.size());
    total += number * static_cast<long double>(unit->nanoseconds);
    // Checked before the conversion below, because a total past the 64-bit limit has no int64_t
    // value.
    if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) {
      return std::unexpected("duration too long");
    }
  }
  // Rounds to the nearest nanosecond: "0.5ns" becomes 1, while "0.4ns" becomes 0 and is refused.
  const auto nanoseconds = static_cast<int64_t>(std::llroundl(total));
  if (nanoseconds <= 0) return std::unexpected("not a positive duration");
  return std::chrono::nanoseconds(nanoseconds);
}

Parsed<bool> ParseSwitch(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, bool>, 12> kWords = {{
      {"1", true}, {"t", true}, {"T", true}, {"true", true}, {"TRUE", true}, {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"false", false}, {"FALSE", false},
      {"False", false},
  }};
  for (const auto& [word, value] : kWords) {
    // Compared exactly, letter case included: "tRUE" matches no entry.
    if (text == word) return value;
  }
  return std::unexpected("not true or false");
}

}  // namespace client_robot::replay
