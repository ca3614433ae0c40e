#include "replay/element_selection/same_element.h"

#include <string_view>
#include <unordered_map>

namespace client_robot::replay {

std::optional<std::pair<size_t, size_t>> FindSameElement(const std::vector<std::string>& forms) {
  std::unordered_map<std::string_view, size_t> first;
  first.reserve(forms.size());
  for (size_t e = 0; e < forms.size(); ++e) {
    const auto [at, inserted] = first.try_emplace(forms[e], e);
    if (!inserted) return std::pair{at->second, e};
  }
  return std::nullopt;
}

}  // namespace client_robot::replay
