#include "common/value_ranges.h"

#include <algorithm>
#include <iterator>

namespace client_robot {
namespace {

int64_t ResidueOf(int64_t value, int64_t step) {
  return step == 1 ? 0 : ((value % step) + step) % step;
}

// `later` - `earlier` for `later` > `earlier`, exact over the whole range of int64_t.
uint64_t Distance(int64_t earlier, int64_t later) {
  return static_cast<uint64_t>(later) - static_cast<uint64_t>(earlier);
}

bool KeyBefore(int64_t a, int64_t b, int64_t step) {
  if (step == 1) return a < b;
  const int64_t ra = ResidueOf(a, step);
  const int64_t rb = ResidueOf(b, step);
  return ra != rb ? ra < rb : a < b;
}

}  // namespace

ValueRanges::ValueRanges(int64_t step) : step_(std::max<int64_t>(step, 1)) {}

int64_t ValueRanges::Residue(int64_t value) const { return ResidueOf(value, step_); }

bool ValueRanges::Before(int64_t a, int64_t b) const { return KeyBefore(a, b, step_); }

void ValueRanges::Add(int64_t value) {
  // The first range from the back that begins at or before `value`, or none.
  auto after = ranges_.end();
  while (after != ranges_.begin() && Before(value, std::prev(after)->first)) {
    --after;
    // Far from the back: the rest is found by a search.
    if (ranges_.end() - after > 8) {
      after = std::upper_bound(
          ranges_.begin(), after, value,
          [this](int64_t v, const ValueRange& range) { return Before(v, range.first); });
      break;
    }
  }
  const int64_t residue = Residue(value);
  const bool same_before = after != ranges_.begin() && Residue(std::prev(after)->first) == residue;
  if (same_before && std::prev(after)->last >= value) return;  // held already
  const uint64_t step = static_cast<uint64_t>(step_);
  const bool joins_before = same_before && Distance(std::prev(after)->last, value) == step;
  const bool joins_after = after != ranges_.end() && Residue(after->first) == residue &&
                           Distance(value, after->first) == step;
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

void ValueRanges::AddOrdered(std::span<const int64_t> values) {
  if (values.empty()) return;
  // From the range before the first value: it may join the batch. A batch at the back
  // (the usual case) needs no search.
  auto from = ranges_.end();
  if (!ranges_.empty() && Before(values.front(), ranges_.back().first)) {
    from = std::upper_bound(
        ranges_.begin(), ranges_.end(), values.front(),
        [this](int64_t v, const ValueRange& range) { return Before(v, range.first); });
  }
  if (from != ranges_.begin()) --from;
  const auto start = static_cast<size_t>(from - ranges_.begin());
  const uint64_t step = static_cast<uint64_t>(step_);
  for (size_t i = start; i < ranges_.size(); ++i) {
    count_ -= Distance(ranges_[i].first, ranges_[i].last) / step + 1;
  }
  // The batch as ranges of its own, after the old ones.
  ValueRange run{values.front(), values.front()};
  for (const int64_t value : values.subspan(1)) {
    if (Residue(value) == Residue(run.last) && value <= run.last) continue;  // a repeat
    if (Residue(value) == Residue(run.last) && Distance(run.last, value) == step) {
      run.last = value;
    } else {
      ranges_.push_back(run);
      run = {value, value};
    }
  }
  ranges_.push_back(run);
  // Old and new together, in order, then joined where they meet or overlap.
  std::sort(ranges_.begin() + static_cast<std::ptrdiff_t>(start), ranges_.end(),
            [this](const ValueRange& a, const ValueRange& b) { return Before(a.first, b.first); });
  size_t kept = start;
  for (size_t i = start + 1; i < ranges_.size(); ++i) {
    ValueRange& held = ranges_[kept];
    const ValueRange& next = ranges_[i];
    if (Residue(held.first) == Residue(next.first) &&
        (next.first <= held.last || Distance(held.last, next.first) == step)) {
      held.last = std::max(held.last, next.last);
    } else {
      ranges_[++kept] = next;
    }
  }
  ranges_.resize(kept + 1);
  for (size_t i = start; i < ranges_.size(); ++i) {
    count_ += Distance(ranges_[i].first, ranges_[i].last) / step + 1;
  }
}

void OrderForRanges(std::span<int64_t> values, int64_t step) {
  step = std::max<int64_t>(step, 1);
  if (step == 1) {
    std::sort(values.begin(), values.end());
  } else {
    std::sort(values.begin(), values.end(),
              [step](int64_t a, int64_t b) { return KeyBefore(a, b, step); });
  }
}

bool WellFormed(const std::vector<ValueRange>& ranges, int64_t step) {
  if (step < 1) return false;
  const auto whole_step = static_cast<uint64_t>(step);
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ValueRange& range = ranges[i];
    if (range.first > range.last || Distance(range.first, range.last) % whole_step != 0) {
      return false;
    }
    if (i == 0) continue;
    const ValueRange& before = ranges[i - 1];
    if (!KeyBefore(before.first, range.first, step)) return false;
    if (ResidueOf(before.first, step) == ResidueOf(range.first, step) &&
        (before.last >= range.first || Distance(before.last, range.first) == whole_step)) {
      return false;
    }
  }
  return true;
}

uint64_t CountOf(const std::vector<ValueRange>& ranges, int64_t step) {
  const auto whole_step = static_cast<uint64_t>(std::max<int64_t>(step, 1));
  uint64_t count = 0;
  for (const ValueRange& range : ranges)
    count += Distance(range.first, range.last) / whole_step + 1;
  return count;
}

}  // namespace client_robot
