#pragma once
// A set of integers kept as sorted, disjoint, non-adjacent closed ranges, so that a set of
// mostly consecutive values (the numbers or keys of a run's rows) takes room for its gaps,
// not for its values. Values may come in any order; one that joins two ranges merges them.

#include <cstdint>
#include <vector>

namespace client_robot {

struct ValueRange {
  int64_t first = 0;
  int64_t last = 0;  // included

  uint64_t Size() const { return static_cast<uint64_t>(last - first) + 1; }
  bool operator==(const ValueRange&) const = default;
};

class ValueRanges {
 public:
  // Adds `value`; one already held changes nothing. Values that arrive nearly in order
  // (the usual case) are placed from the back, without a search of the whole set.
  void Add(int64_t value);

  const std::vector<ValueRange>& Ranges() const { return ranges_; }
  // The values held.
  uint64_t Count() const { return count_; }

 private:
  std::vector<ValueRange> ranges_;
  uint64_t count_ = 0;
};

// Whether `ranges` are as ValueRanges keeps them: each first <= last, in ascending order,
// neither overlapping nor adjacent.
bool WellFormed(const std::vector<ValueRange>& ranges);

// The values in `ranges`.
uint64_t CountOf(const std::vector<ValueRange>& ranges);

}  // namespace client_robot
