#include "common/value_ranges.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace client_robot {

void ValueRanges::Add(int64_t value) {
  // The first range from the back that begins at or before `value`, or none.
  auto after = ranges_.end();
  while (after != ranges_.begin() && std::prev(after)->first > value) {
    --after;
    // Far from the back: the rest is found by a search.
    if (ranges_.end() - after > 8) {
      after = std::upper_bound(ranges_.begin(), after, value,
                               [](int64_t v, const ValueRange& range) { return v < range.first; });
      break;
    }
  }
  const bool joins_before =
      after != ranges_.begin() && (std::prev(after)->last >= value ||
                                   (std::prev(after)->last < std::numeric_limits<int64_t>::max() &&
                                    std::prev(after)->last + 1 == value));
  if (joins_before && std::prev(after)->last >= value) return;  // held already
  const bool joins_after = after != ranges_.end() && value < std::numeric_limits<int64_t>::max() &&
                           after->first == value + 1;
  ++count_;
  if (joins_before && joins_after) {
    std::prev(after)->last = after->last;
    ranges_.erase(after);
  } else if (joins_before) {
    std::prev(after)->last = value;
  } else if (joins_after) {
    after->first = value;
  } else {
    ranges_.insert(after, ValueRange{value, value});
  }
}

bool WellFormed(const std::vector<ValueRange>& ranges) {
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (ranges[i].first > ranges[i].last) return false;
    if (i > 0 &&
        (ranges[i - 1].last >= ranges[i].first || ranges[i - 1].last + 1 == ranges[i].first)) {
      return false;
    }
  }
  return true;
}

uint64_t CountOf(const std::vector<ValueRange>& ranges) {
  uint64_t count = 0;
  for (const ValueRange& range : ranges) count += range.Size();
  return count;
}

}  // namespace client_robot
