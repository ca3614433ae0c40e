#pragma once
// Reading the values of the replay options from their command-line text. Pure
// functions: each gives the value or the reason it was refused.

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "replay/replay_options.h"

namespace client_robot::replay {

template <class T>
using Parsed = std::expected<T, std::string>;

// "TYPE/ID", split at the first "/"; both parts must be non-empty (the id may hold
// further "/").
Parsed<Element> ParseElement(std::string_view text);

// A whole decimal number from `low` to `high`.
Parsed<int64_t> ParseWholeNumber(std::string_view text, int64_t low, int64_t high);

// A positive finite decimal number ("0.5", "2500", "1e3").
Parsed<double> ParseRate(std::string_view text);

// A positive duration: a sequence of decimal numbers (fractions allowed), each with a
// unit of ns, us (or µs), ms, s, m or h: "500ms", "90s", "1h30m", "1.5h".
Parsed<std::chrono::nanoseconds> ParseDuration(std::string_view text);

// A switch given a value: true, false, 1, 0, t, f (any letter case for the words).
Parsed<bool> ParseSwitch(std::string_view text);

}  // namespace client_robot::replay
