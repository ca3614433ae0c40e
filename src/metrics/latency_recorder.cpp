/*
 * Sorts durations into buckets that widen with the duration and reads percentiles back from the
 * counts. LatencyBucketOf picks the bucket of a recorded duration; LatencyBucketLow and
 * LatencyBucketWidth invert that mapping, so the three must change together. A reader takes a
 * Snapshot, may subtract an earlier one with Since, then asks Percentile, which walks the counts
 * up to the wanted rank.
 */
#include "metrics/latency_recorder.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace client_robot::metrics {
namespace {

constexpr uint64_t kSubBuckets = uint64_t{1} << kLatencySubBucketBits;
// Below this every nanosecond has a bucket of its own.
constexpr uint64_t kExactBelow = kSubBuckets * 2;

}  // namespace

size_t LatencyBucketOf(uint64_t ns) noexcept {
  if (ns < kExactBelow) return static_cast<size_t>(ns);
  const int exponent = std::bit_width(ns) - 1;  // at least kLatencySubBucketBits + 1
  if (exponent >= kLatencyLargestExponent) return kLatencyBucketCount - 1;
  // The five bits below the leading one: 100 ns has exponent 6, so sub is 50 & 31 = 18 and the
  // bucket 64 + 0 + 18 = 82.
  const uint64_t sub = (ns >> (exponent - kLatencySubBucketBits)) & (kSubBuckets - 1);
  return static_cast<size_t>(
      kExactBelow + static_cast<uint64_t>(exponent - kLatencySubBucketBits - 1) * kSubBuckets +
      sub);
}

uint64_t LatencyBucketLow(size_t bucket) noexcept {
  if (bucket < kExactBelow) return bucket;
  const uint64_t above = bucket - kExactBelow;
  const int exponent = static_cast<int>(above / kSubBuckets) + kLatencySubBucketBits + 1;
  // Puts back the leading bit that the mask removed: bucket 82 gives (32 + 18) << 1 = 100.
  return (kSubBuckets + above % kSubBuckets) << (exponent - kLatencySubBucketBits);
}

uint64_t LatencyBucketWidth(size_t bucket) noexcept {
  if (bucket < kExactBelow) return 1;
  const int exponent =
      static_cast<int>((bucket - kExactBelow) / kSubBuckets) + kLatencySubBucketBits + 1;
  return uint64_t{1} << (exponent - kLatencySubBucketBits);
}

LatencySnapshot LatencyRecorder::Snapshot() const noexcept {
  LatencySnapshot snapshot;
  for (size_t i = 0; i < counts_.size(); ++i) {
    snapshot.counts[i] = counts_[i].load(std::memory_order_relaxed);
    // Summed from the counts just loaded, so the total matches them even while other threads
    // record.
    snapshot.total += snapshot.counts[i];
  }
  snapshot.max = std::chrono::nanoseconds(max_.Value());
  return snapshot;
}

LatencySnapshot LatencySnapshot::Since(const LatencySnapshot& earlier) const noexcept {
  LatencySnapshot interval;
  for (size_t i = 0; i < counts.size(); ++i) {
    interval.counts[i] = counts[i] >= earlier.counts[i] ? counts[i] - earlier.counts[i] : 0;
    interval.total += interval.counts[i];
  }
  interval.max = max;
  return interval;
}

std::optional<size_t> BucketOfQuantile(std::span<const uint64_t> counts, uint64_t total,
                                       double quantile) noexcept {
  if (total == 0) return std::nullopt;
  const double wanted = std::ceil(std::clamp(quantile, 0.0, 1.0) * static_cast<double>(total));
  // Ranks start at 1: quantile 0.5 of 10 values wants the 5th, quantile 0 the first.
  const uint64_t rank = wanted < 1 ? 1 : static_cast<uint64_t>(wanted);
  uint64_t seen = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    seen += counts[i];
    if (seen >= rank) return i;
  }
  return std::nullopt;
}

std::optional<std::chrono::nanoseconds> LatencySnapshot::Percentile(
    double quantile) const noexcept {
  if (total == 0) return std::nullopt;
  const std::optional<size_t> bucket = BucketOfQuantile(counts, total, quantile);
  if (!bucket) return max;
  const uint64_t middle = LatencyBucketLow(*bucket) + LatencyBucketWidth(*bucket) / 2;
  const auto value = std::chrono::nanoseconds(static_cast<int64_t>(middle));
  // Record counts before it raises the max, so a snapshot can hold counts with a max still 0,
  // which must not clamp.
  return max.count() > 0 && value > max ? max : value;
}

}  // namespace client_robot::metrics
