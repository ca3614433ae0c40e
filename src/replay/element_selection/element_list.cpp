#include "replay/element_selection/element_list.h"

#include <algorithm>
#include <string>

namespace client_robot::replay {

Parsed<std::vector<Element>> ParseElementList(std::string_view text) {
  std::vector<Element> entries;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const bool blank =
        std::ranges::all_of(line, [](char c) { return c == ' ' || c == '\t' || c == '\r'; });
    if (blank || line.starts_with('#')) continue;
    auto element = ParseElement(line);
    if (!element) return std::unexpected("line " + std::to_string(number) + ": " + element.error());
    entries.push_back(std::move(*element));
  }
  return entries;
}

}  // namespace client_robot::replay
