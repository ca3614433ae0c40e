/*
 * Sorts pointers to the elements rather than the elements themselves, so the result points into
 * the caller's vector and holds only while that vector lives unchanged. With 25 elements, 20 get a
 * line and `rest` becomes 5.
 */
#include "metrics/shown_elements.h"

#include <algorithm>

namespace client_robot::metrics {

ShownElements ChooseShownElements(const std::vector<ElementSnapshot>& elements) {
  ShownElements chosen;
  chosen.shown.reserve(std::min(elements.size(), kShownElementLines));
  if (elements.size() <= kShownElementLines) {
    for (const ElementSnapshot& element : elements) chosen.shown.push_back(&element);
    return chosen;
  }
  std::vector<const ElementSnapshot*> all;
  all.reserve(elements.size());
  for (const ElementSnapshot& element : elements) all.push_back(&element);
  // Stable: among equals, the run's order.
  const auto first = [](const ElementSnapshot* a, const ElementSnapshot* b) {
    if (a->failed != b->failed) return a->failed > b->failed;
    return a->inserted > b->inserted;
  };
  std::ranges::stable_sort(all, first);
  // The early return has taken the short lists, so `all` holds more than kShownElementLines
  // pointers and the iterator stays in range.
  chosen.shown.assign(all.begin(), all.begin() + kShownElementLines);
  for (auto it = all.begin() + kShownElementLines; it != all.end(); ++it) {
    ++chosen.rest;
    chosen.rest_inserted += (*it)->inserted;
    chosen.rest_failed += (*it)->failed;
  }
  return chosen;
}

}  // namespace client_robot::metrics
