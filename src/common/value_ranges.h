#pragma once
// A set of integers kept as sorted, disjoint, non-adjacent closed ranges, so that a set of
// mostly consecutive values (the numbers or keys of a run's rows) takes room for its gaps,
// not for its values. Values may come in any order; one that joins two ranges merges them.
//
// With a step above 1 (a server's auto_increment_increment) a range holds every step-th
// value from its first to its last, and values join when they lie a step apart: keys
// given in steps stay one range. Values of different residues (value mod step) never join;
// the ranges are ordered by residue, then by first value, so ranges of different residues
// may interleave in span but never share a value.

#include <cstdint>
#include <span>
#include <vector>

namespace client_robot {

struct ValueRange {
  int64_t first = 0;
  int64_t last = 0;  // included

  // The values held with step 1.
  uint64_t Size() const { return static_cast<uint64_t>(last - first) + 1; }
  bool operator==(const ValueRange&) const = default;
};

class ValueRanges {
 public:
  // `step` at least 1.
  explicit ValueRanges(int64_t step = 1);

  // Adds `value`; one already held changes nothing. Values that arrive nearly in order
  // (the usual case) are placed from the back, without a search of the whole set.
  void Add(int64_t value);
  // Adds `values`, ordered as the ranges are (by residue, then value; plain ascending with
  // step 1), repeats allowed: merged in one pass over the ranges they reach, so that a
  // batch landing among the last ranges costs the batch and those ranges only.
  void AddOrdered(std::span<const int64_t> values);

  const std::vector<ValueRange>& Ranges() const { return ranges_; }
  int64_t Step() const { return step_; }
  // The values held.
  uint64_t Count() const { return count_; }

 private:
  int64_t Residue(int64_t value) const;
  // Whether a range beginning at `a` comes before one beginning at `b`.
  bool Before(int64_t a, int64_t b) const;

  int64_t step_ = 1;
  std::vector<ValueRange> ranges_;
  uint64_t count_ = 0;
};

// Orders `values` as ValueRanges with `step` keeps its ranges (AddOrdered's order).
void OrderForRanges(std::span<int64_t> values, int64_t step = 1);

// Whether `ranges` are as ValueRanges with `step` keeps them: each first <= last a whole
// number of steps apart, ordered by residue then first value, those of one residue
// neither overlapping nor a step apart.
bool WellFormed(const std::vector<ValueRange>& ranges, int64_t step = 1);

// The values in `ranges` with `step`.
uint64_t CountOf(const std::vector<ValueRange>& ranges, int64_t step = 1);

}  // namespace client_robot
