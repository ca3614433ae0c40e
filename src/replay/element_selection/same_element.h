#pragma once
// Two names of one run that the server takes for one element: their comparison forms
// are equal. Each element has one plan (one run of numbers), so a run that names an
// element twice, in any spelling, is refused before it copies anything.

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace client_robot::replay {

// The first pair (earlier, later) of indices whose forms are equal; none when all differ.
std::optional<std::pair<size_t, size_t>> FindSameElement(const std::vector<std::string>& forms);

}  // namespace client_robot::replay
