#pragma once
// Which elements a text summary shows a line of: every one when they are few; otherwise
// kShownElementLines of them (those with failed copies first, the most failed first, then
// the most copied), and the others counted together on one line. The JSON document keeps
// every element.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "metrics/run_statistics.h"

namespace client_robot::metrics {

inline constexpr size_t kShownElementLines = 20;

struct ShownElements {
  std::vector<const ElementSnapshot*> shown;  // in the order shown
  size_t rest = 0;                            // elements not shown
  uint64_t rest_inserted = 0;
  uint64_t rest_failed = 0;
};

ShownElements ChooseShownElements(const std::vector<ElementSnapshot>& elements);

}  // namespace client_robot::metrics
